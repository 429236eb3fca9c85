/*
 * Looks up the texts of the item classifiers in the header's name tables, in both directions,
 * while unit kinds, kept as integers, are matched case by case.
 */
#include "NimbretCore/records/ItemKind.h"

namespace nimbret {

std::string_view rawValue(ItemSource source) {
    return itemSourceNames.nameOf(source);
}
std::string_view rawValue(ItemKind kind) {
    return itemKindNames.nameOf(kind);
}
std::string_view label(ItemKind kind) {
    return itemKindLabels.nameOf(kind);
}

std::optional<ItemSource> itemSource(std::string_view value) {
    return itemSourceNames.valueNamed(value);
}
std::optional<ItemKind> itemKind(std::string_view value) {
    return itemKindNames.valueNamed(value);
}
// Compares instead of casting, so 2 or -1 gives nothing and not a value outside the enum.
std::optional<UnitKind> unitKind(long long value) {
    if (value == 0) return UnitKind::text;
    if (value == 1) return UnitKind::image;
    return std::nullopt;
}

namespace json {

ItemSource Coder<ItemSource>::decode(const Json& value) {
    return decodeName(value, itemSourceNames, "ItemSource");
}

ItemKind Coder<ItemKind>::decode(const Json& value) {
    return decodeName(value, itemKindNames, "ItemKind");
}

UnitKind Coder<UnitKind>::decode(const Json& value) {
    // Read at full width, so a large number reaches the check unnarrowed and appears as it was in
    // the error.
    auto number = Coder<long long>::decode(value);
    if (auto kind = unitKind(number)) return *kind;
    throw DecodingError("Cannot initialize UnitKind from invalid value " + std::to_string(number));
}

}  // namespace json

}  // namespace nimbret
