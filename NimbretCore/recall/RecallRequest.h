#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "NimbretCore/records/ContextSnapshot.h"
#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// Whether the user asked (every typed search is a pull) or the app looked on its own. Travels as its raw
// value, "pull" or "ambient".
enum class Trigger { pull, ambient };

inline constexpr EnumNames<Trigger, 2> triggerNames{{
    {Trigger::pull, "pull"},
    {Trigger::ambient, "ambient"},
}};

std::string_view rawValue(Trigger trigger);
// The trigger of a raw value (case-sensitive), or nothing for any other text.
std::optional<Trigger> trigger(std::string_view rawValue);

// The payload of the "related" method (and what the typed search asks recall for).
//
// JSON: an object of the four members, all required; "trigger" is a raw value and "exclude" an array
// (never null).
struct RecallRequest {
    // What the user is looking at: the query material.
    ContextSnapshot context;
    Trigger trigger = Trigger::pull;
    // The number of suggestions asked for.
    std::int64_t limit = 0;
    // Items that must not be suggested.
    std::vector<std::int64_t> exclude;

    bool operator==(const RecallRequest&) const = default;
};

namespace json {
template <>
struct Coder<Trigger> {
    static Json encode(Trigger value) { return std::string(rawValue(value)); }
    static Trigger decode(const Json& value);
};
template <>
struct Coder<RecallRequest> {
    static Json encode(const RecallRequest& value);
    static RecallRequest decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
