/*
 * Turns a search request into JSON and back through one field table that both directions share, so
 * an entry added there is both written and read.
 */
#include "NimbretCore/recall/SearchRequest.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto searchRequestFields = std::tuple{
    json::field("text", &SearchRequest::text),
    json::field("limit", &SearchRequest::limit),
    json::field("token", &SearchRequest::token),
};

Json Coder<SearchRequest>::encode(const SearchRequest& value) {
    return encodeFields(value, searchRequestFields);
}

SearchRequest Coder<SearchRequest>::decode(const Json& value) {
    return decodeFields<SearchRequest>(value, searchRequestFields);
}

}  // namespace nimbret::json
