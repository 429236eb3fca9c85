/*
 * Maps item sources, item kinds and unit kinds to their stored values and back. Sources and item
 * kinds share one scheme, where a case's number is its position in a name table and lookup
 * searches that table for the reverse. Unit kinds are matched by number instead. The JSON decoders
 * build on these reverse functions and turn an unknown value into a DecodingError.
 */
#include "NimbretCore/store/ItemKind.h"

namespace nimbret {

namespace {

// Each table must follow the declaration order of its enum, because names are found by position.
constexpr std::array<std::string_view, 3> sourceNames{"file", "notes", "messages"};
constexpr std::array<std::string_view, 5> kindNames{"document", "pdf", "image", "note", "message"};
// Runs parallel to kindNames, so a new kind needs an entry in both.
constexpr std::array<std::string_view, 5> kindLabels{"Document", "PDF", "Image", "Note", "Message"};

template <class Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view rawValue) {
    // The matching position becomes the case: "pdf" is at 1 and gives the ItemKind numbered 1. The
    // comparison is exact, so "PDF" finds nothing.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == rawValue) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Being noreturn lets the decoders end with this call instead of a return.
[[noreturn]] void invalidRawValue(std::string_view type, const std::string& value) {
    throw json::DecodingError("Cannot initialize " + std::string(type) + " from invalid value " + value);
}

}  // namespace

std::string_view rawValue(ItemSource source) { return sourceNames[static_cast<std::size_t>(source)]; }
std::string_view rawValue(ItemKind kind) { return kindNames[static_cast<std::size_t>(kind)]; }
std::string_view label(ItemKind kind) { return kindLabels[static_cast<std::size_t>(kind)]; }

std::optional<ItemSource> itemSource(std::string_view value) { return lookup<ItemSource>(sourceNames, value); }
std::optional<ItemKind> itemKind(std::string_view value) { return lookup<ItemKind>(kindNames, value); }
std::optional<UnitKind> unitKind(long long value) {
    if (value == 0) return UnitKind::text;
    if (value == 1) return UnitKind::image;
    return std::nullopt;
}

namespace json {

ItemSource Coder<ItemSource>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    if (auto source = itemSource(text)) return *source;
    invalidRawValue("ItemSource", text);
}

ItemKind Coder<ItemKind>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    if (auto kind = itemKind(text)) return *kind;
    invalidRawValue("ItemKind", text);
}

UnitKind Coder<UnitKind>::decode(const Json& value) {
    auto number = Coder<long long>::decode(value);
    if (auto kind = unitKind(number)) return *kind;
    invalidRawValue("UnitKind", std::to_string(number));
}

}  // namespace json

}  // namespace nimbret
