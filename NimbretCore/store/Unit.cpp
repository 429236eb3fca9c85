/*
 * Turns a unit into a JSON object and back, member by member under matching keys. Decoding takes
 * every key as required, so no member is left at its default when its key is missing.
 */
#include "NimbretCore/store/Unit.h"

namespace nimbret::json {

Json Coder<Unit>::encode(const Unit& value) {
    Json object = Json::object();
    put(object, "id", value.id);
    put(object, "itemID", value.itemID);
    put(object, "kind", value.kind);
    put(object, "locator", value.locator);
    put(object, "text", value.text);
    return object;
}

Unit Coder<Unit>::decode(const Json& value) {
    Unit unit;
    unit.id = required<std::int64_t>(value, "id");
    unit.itemID = required<std::int64_t>(value, "itemID");
    unit.kind = required<UnitKind>(value, "kind");
    unit.locator = required<Locator>(value, "locator");
    unit.text = required<std::string>(value, "text");
    return unit;
}

}  // namespace nimbret::json
