#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NimbretCore/recall/SearchToken.h"
#include "platform/json/Json.h"

namespace nimbret {

// The payload of the "search" method: what the user typed, how many suggestions are wanted (the search
// clamps it to 1...20) and, for a request of a search session, its token.
//
// JSON: {"text", "limit", "token"}; "text" (a string) and "limit" (an integer) are required, "token" is
// written only when present and read as absent when missing or null. Unknown keys are ignored.
struct SearchRequest {
    std::string text;
    std::int64_t limit = 0;
    std::optional<SearchToken> token{};

    bool operator==(const SearchRequest&) const = default;
};

namespace json {
template <>
struct Coder<SearchRequest> {
    static Json encode(const SearchRequest& value);
    static SearchRequest decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
