/*
 * Maps a search token to and from JSON; encoder and decoder walk the same table, so a renamed key
 * changes in both at once.
 */
#include "NimbretCore/recall/SearchToken.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto searchTokenFields = std::tuple{
    json::field("session", &SearchToken::session),
    json::field("revision", &SearchToken::revision),
};

Json Coder<SearchToken>::encode(const SearchToken& value) {
    return encodeFields(value, searchTokenFields);
}

SearchToken Coder<SearchToken>::decode(const Json& value) {
    return decodeFields<SearchToken>(value, searchTokenFields);
}

}  // namespace nimbret::json
