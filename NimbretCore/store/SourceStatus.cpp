#include "NimbretCore/store/SourceStatus.h"

namespace nimbret::json {

Json Coder<SourceStatus>::encode(const SourceStatus& value) {
    Json object = Json::object();
    put(object, "source", value.source);
    put(object, "indexed", value.indexed);
    put(object, "waiting", value.waiting);
    put(object, "unreadable", value.unreadable);
    put(object, "lastChecked", value.lastChecked);
    return object;
}

SourceStatus Coder<SourceStatus>::decode(const Json& value) {
    SourceStatus status;
    status.source = required<ItemSource>(value, "source");
    status.indexed = required<std::int64_t>(value, "indexed");
    status.waiting = required<std::int64_t>(value, "waiting");
    status.unreadable = required<std::int64_t>(value, "unreadable");
    status.lastChecked = optional<Date>(value, "lastChecked");
    return status;
}

}  // namespace nimbret::json
