#pragma once

#include <cstdint>
#include <string>

#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/records/Locator.h"
#include "platform/foundation/Hash.h"
#include "platform/json/Json.h"

namespace nimbret {

// One searchable piece of an item: a text chunk, a page or an image.
struct Unit {
    std::int64_t id = 0;      // the unit's row id in the index database
    std::int64_t itemID = 0;  // the id of its item
    UnitKind kind = UnitKind::text;
    Locator locator = Locator::whole();
    std::string text;  // what the full-text index searches

    bool operator==(const Unit&) const = default;
};

namespace json {
template <>
struct Coder<Unit> {
    static Json encode(const Unit& value);
    static Unit decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::Unit> {
    std::size_t operator()(const nimbret::Unit& u) const noexcept {
        return nimbret::hashValues(u.id, u.itemID, u.kind, u.locator, u.text);
    }
};
