#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// The app's setting for automatic lookups: off, shadow (looked up but not shown) or on. Travels as its raw
// value, which is its name. Nothing in the core reads it.
enum class AmbientMode { off, shadow, on };

inline constexpr EnumNames<AmbientMode, 3> ambientModeNames{{
    {AmbientMode::off, "off"},
    {AmbientMode::shadow, "shadow"},
    {AmbientMode::on, "on"},
}};

inline constexpr std::array<AmbientMode, 3> allAmbientModes = ambientModeNames.values();

std::string_view rawValue(AmbientMode mode);
// The mode of a raw value (exact, case-sensitive), or nothing for any other text.
std::optional<AmbientMode> ambientMode(std::string_view rawValue);

namespace json {
template <>
struct Coder<AmbientMode> {
    static Json encode(AmbientMode value) { return std::string(rawValue(value)); }
    static AmbientMode decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
