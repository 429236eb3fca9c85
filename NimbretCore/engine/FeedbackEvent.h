#pragma once

#include <cstdint>

#include "NimbretCore/store/Outcome.h"
#include "platform/json/Json.h"

namespace nimbret {

// What the user did with one shown suggestion: the payload of the "feedback" method.
//
// JSON: {"entryID", "itemID", "position", "outcome"}, every key required; "outcome" is the case name.
struct FeedbackEvent {
    std::int64_t entryID = 0;   // the journal entry of the shown list, as the "log" method returned it
    std::int64_t itemID = 0;    // the suggestion's item
    std::int64_t position = 0;  // the suggestion's place in the shown list
    Outcome outcome = Outcome::opened;
};

namespace json {
template <>
struct Coder<FeedbackEvent> {
    static Json encode(const FeedbackEvent& value);
    static FeedbackEvent decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
