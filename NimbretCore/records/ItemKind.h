#pragma once

// The classifiers of indexed material: where an item comes from, what it is, and what a unit holds.
// Each travels as its raw value (texts for the first two, the integer for UnitKind) in JSON and in the
// index database.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

enum class ItemSource { file, notes, messages };

enum class ItemKind { document, pdf, image, note, message };

enum class UnitKind { text = 0, image = 1 };

inline constexpr EnumNames<ItemSource, 3> itemSourceNames{{
    {ItemSource::file, "file"},
    {ItemSource::notes, "notes"},
    {ItemSource::messages, "messages"},
}};

inline constexpr EnumNames<ItemKind, 5> itemKindNames{{
    {ItemKind::document, "document"},
    {ItemKind::pdf, "pdf"},
    {ItemKind::image, "image"},
    {ItemKind::note, "note"},
    {ItemKind::message, "message"},
}};

// The display names of the kinds for the app.
inline constexpr EnumNames<ItemKind, 5> itemKindLabels{{
    {ItemKind::document, "Document"},
    {ItemKind::pdf, "PDF"},
    {ItemKind::image, "Image"},
    {ItemKind::note, "Note"},
    {ItemKind::message, "Message"},
}};

std::string_view rawValue(ItemSource source);
std::string_view rawValue(ItemKind kind);
constexpr int rawValue(UnitKind kind) {
    return static_cast<int>(kind);
}

// The case for a raw value, or nothing when the value is not one of the cases.
std::optional<ItemSource> itemSource(std::string_view rawValue);
std::optional<ItemKind> itemKind(std::string_view rawValue);
std::optional<UnitKind> unitKind(long long rawValue);

// The display name of a kind for the app ("Document", "PDF", ...).
std::string_view label(ItemKind kind);

// The five kinds in declaration order.
inline constexpr std::array<ItemKind, 5> allItemKinds = itemKindNames.values();

namespace json {
template <>
struct Coder<ItemSource> {
    static Json encode(ItemSource value) { return std::string(rawValue(value)); }
    static ItemSource decode(const Json& value);
};
template <>
struct Coder<ItemKind> {
    static Json encode(ItemKind value) { return std::string(rawValue(value)); }
    static ItemKind decode(const Json& value);
};
template <>
struct Coder<UnitKind> {
    static Json encode(UnitKind value) { return rawValue(value); }
    static UnitKind decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
