/*
 * Writes and reads a source's status as JSON through one table of keys and members, which both
 * directions share. A new member needs an entry there to travel at all.
 */
#include "NimbretCore/store/SourceStatus.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto sourceStatusFields = std::tuple{
    json::field("source", &SourceStatus::source),
    json::field("indexed", &SourceStatus::indexed),
    json::field("waiting", &SourceStatus::waiting),
    json::field("unreadable", &SourceStatus::unreadable),
    json::field("lastChecked", &SourceStatus::lastChecked),
};

Json Coder<SourceStatus>::encode(const SourceStatus& value) {
    return encodeFields(value, sourceStatusFields);
}

SourceStatus Coder<SourceStatus>::decode(const Json& value) {
    return decodeFields<SourceStatus>(value, sourceStatusFields);
}

}  // namespace nimbret::json
