#pragma once

#include <cstdint>
#include <map>

#include "NimbretCore/records/ItemKind.h"
#include "platform/json/Json.h"

namespace nimbret {

// How much the index holds, for the engine's status reply.
struct IndexCounts {
    std::int64_t items = 0;       // items in every state
    std::int64_t waiting = 0;     // state 0
    std::int64_t unreadable = 0;  // state 2
    std::int64_t units = 0;
    std::map<ItemKind, std::int64_t> indexed;  // state 1, per kind; kinds without indexed items are absent

    std::int64_t indexedTotal() const;

    bool operator==(const IndexCounts&) const = default;
};

namespace json {
// All five keys required. "indexed" travels as a flat array alternating the kind's raw text and its count,
// for example ["document", 12, "image", 3].
template <>
struct Coder<IndexCounts> {
    static Json encode(const IndexCounts& value);
    static IndexCounts decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
