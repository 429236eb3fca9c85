/*
 * Converts outcomes to and from their names through the header's table and tells useful ones by
 * declaration order.
 */
#include "NimbretCore/store/Outcome.h"

namespace nimbret {

std::string_view rawValue(Outcome outcome) {
    return outcomeNames.nameOf(outcome);
}

std::optional<Outcome> outcome(std::string_view rawValue) {
    return outcomeNames.valueNamed(rawValue);
}

bool isUseful(Outcome outcome) {
    // Relies on the enumerator order: copiedLine is 5 and passes, dismissed is 6 and fails. A case
    // inserted before copiedLine would count as useful.
    return static_cast<int>(outcome) <= static_cast<int>(Outcome::copiedLine);
}

namespace json {
Outcome Coder<Outcome>::decode(const Json& value) {
    return decodeName(value, outcomeNames, "Outcome");
}
}  // namespace json

}  // namespace nimbret
