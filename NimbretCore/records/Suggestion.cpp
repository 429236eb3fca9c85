/*
 * Maps a suggestion to and from JSON, with one field table serving both directions.
 */
#include "NimbretCore/records/Suggestion.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// Equality compares all ten members, so one left out here would make a decoded suggestion differ
// from the encoded one whenever that member doesn't hold its default.
constexpr auto suggestionFields = std::tuple{
    json::field("item", &Suggestion::item),
    json::field("unit", &Suggestion::unit),
    json::field("reason", &Suggestion::reason),
    json::field("snippet", &Suggestion::snippet),
    json::field("score", &Suggestion::score),
    json::field("confidence", &Suggestion::confidence),
    json::field("features", &Suggestion::features),
    json::field("line", &Suggestion::line),
    json::field("evidence", &Suggestion::evidence),
    json::field("ambientEligible", &Suggestion::ambientEligible),
};

Json Coder<Suggestion>::encode(const Suggestion& value) {
    return encodeFields(value, suggestionFields);
}

Suggestion Coder<Suggestion>::decode(const Json& value) {
    return decodeFields<Suggestion>(value, suggestionFields);
}

}  // namespace nimbret::json
