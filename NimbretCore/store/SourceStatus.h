#pragma once

#include <cstdint>
#include <optional>

#include "NimbretCore/records/ItemKind.h"
#include "platform/foundation/Date.h"
#include "platform/json/Json.h"

namespace nimbret {

// The state counts of one source and the time of its last scan, for the engine's status reply.
struct SourceStatus {
    ItemSource source = ItemSource::file;  // also its identity among a list
    std::int64_t indexed = 0;
    std::int64_t waiting = 0;
    std::int64_t unreadable = 0;
    std::optional<Date> lastChecked;  // absent when never recorded or not readable

    ItemSource id() const { return source; }
    bool operator==(const SourceStatus&) const = default;
};

namespace json {
// Every key required except "lastChecked", which is left out when absent.
template <>
struct Coder<SourceStatus> {
    static Json encode(const SourceStatus& value);
    static SourceStatus decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
