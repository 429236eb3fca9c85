/*
 * Converts FeedbackEvent to JSON and back through one shared table of keys and members.
 */
#include "NimbretCore/engine/FeedbackEvent.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// Renaming a key here changes what encode writes and decode expects at once, so both ends of the
// "feedback" method must agree on it.
constexpr auto feedbackEventFields = std::tuple{
    json::field("entryID", &FeedbackEvent::entryID),
    json::field("itemID", &FeedbackEvent::itemID),
    json::field("position", &FeedbackEvent::position),
    json::field("outcome", &FeedbackEvent::outcome),
};

Json Coder<FeedbackEvent>::encode(const FeedbackEvent& value) {
    return encodeFields(value, feedbackEventFields);
}

FeedbackEvent Coder<FeedbackEvent>::decode(const Json& value) {
    return decodeFields<FeedbackEvent>(value, feedbackEventFields);
}

}  // namespace nimbret::json
