/*
 * Totals the per-kind counts and translates the whole record to and from JSON. Decoding checks the
 * shape of the flat kind and count array before reading it, and labels each failure with where it
 * arose.
 */
#include "NimbretCore/store/IndexCounts.h"

namespace nimbret {

std::int64_t IndexCounts::indexedTotal() const {
    std::int64_t total = 0;
    for (const auto& [kind, count] : indexed) total += count;
    return total;
}

namespace json {

Json Coder<IndexCounts>::encode(const IndexCounts& value) {
    Json object = Json::object();
    put(object, "items", value.items);
    put(object, "waiting", value.waiting);
    put(object, "unreadable", value.unreadable);
    put(object, "units", value.units);
    // Pairs follow the map's key order, so equal counts encode to the same array.
    Json pairs = Json::array();
    for (const auto& [kind, count] : value.indexed) {
        pairs.push_back(Coder<ItemKind>::encode(kind));
        pairs.push_back(Coder<std::int64_t>::encode(count));
    }
    object["indexed"] = std::move(pairs);
    return object;
}

IndexCounts Coder<IndexCounts>::decode(const Json& value) {
    IndexCounts counts;
    counts.items = required<std::int64_t>(value, "items");
    counts.waiting = required<std::int64_t>(value, "waiting");
    counts.unreadable = required<std::int64_t>(value, "unreadable");
    counts.units = required<std::int64_t>(value, "units");
    if (!value.contains("indexed")) {
        // Thrown outside the try block below, whose handler would add the "indexed" label a second
        // time.
        throw DecodingError("No value associated with key \"indexed\".").under("indexed");
    }
    const Json& pairs = value["indexed"];
    try {
        if (!pairs.is_array()) typeMismatch("an array", pairs);
        // An even length guarantees that `pairs[i + 1]` exists in the loop below.
        if (pairs.size() % 2 != 0) {
            throw DecodingError(
                "Expected collection of key-value pairs; encountered odd-length array instead.");
        }
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            ItemKind kind;
            try {
                kind = Coder<ItemKind>::decode(pairs[i]);
            } catch (const DecodingError& error) {
                // The label is the position in the flat array, not the pair's number: the third
                // pair's kind is "[4]" and its count "[5]". The outer handler then adds "indexed".
                throw error.under("[" + std::to_string(i) + "]");
            }
            try {
                // A kind listed twice is accepted and its last count wins.
                counts.indexed[kind] = Coder<std::int64_t>::decode(pairs[i + 1]);
            } catch (const DecodingError& error) {
                throw error.under("[" + std::to_string(i + 1) + "]");
            }
        }
    } catch (const DecodingError& error) {
        throw error.under("indexed");
    }
    return counts;
}

}  // namespace json

}  // namespace nimbret
