/*
 * Maps a unit to and from JSON through one field table, whose five entries cover all the members
 * that equality compares.
 */
#include "NimbretCore/records/Unit.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto unitFields = std::tuple{
    json::field("id", &Unit::id),     json::field("itemID", &Unit::itemID),
    json::field("kind", &Unit::kind), json::field("locator", &Unit::locator),
    json::field("text", &Unit::text),
};

Json Coder<Unit>::encode(const Unit& value) {
    return encodeFields(value, unitFields);
}

Unit Coder<Unit>::decode(const Json& value) {
    return decodeFields<Unit>(value, unitFields);
}

}  // namespace nimbret::json
