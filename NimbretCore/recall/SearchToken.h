#pragma once

#include <cstdint>

#include "platform/foundation/UUID.h"
#include "platform/json/Json.h"

namespace nimbret {

// Names one request of a search session: the session the app chose for a search field and the request's place
// in it (a newer request has a greater revision). The payload of "cancelSearch" and the optional token of a
// "search" request.
//
// JSON: {"session", "revision"}, both required; the session as its canonical text (written upper-case, read
// in any case), the revision a whole number from 0 to 2^64-1.
struct SearchToken {
    UUID session;
    std::uint64_t revision = 0;

    bool operator==(const SearchToken&) const = default;
};

namespace json {
template <>
struct Coder<SearchToken> {
    static Json encode(const SearchToken& value);
    static SearchToken decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
