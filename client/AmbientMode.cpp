/*
 * Maps AmbientMode values to their text names and back. The JSON decoder reads a string and puts
 * it through the same lookup, so both accept exactly the same spellings.
 */
#include "client/AmbientMode.h"

namespace nimbret {

namespace {
// Indexed by the enumerator's number, so both orders must agree.
constexpr std::array<std::string_view, 3> modeNames{"off", "shadow", "on"};
}  // namespace

std::string_view rawValue(AmbientMode mode) {
    return modeNames[static_cast<std::size_t>(mode)];
}

std::optional<AmbientMode> ambientMode(std::string_view value) {
    for (AmbientMode mode : allAmbientModes) {
        if (rawValue(mode) == value) return mode;
    }
    return std::nullopt;
}

namespace json {
AmbientMode Coder<AmbientMode>::decode(const Json& value) {
    const std::string text = Coder<std::string>::decode(value);
    if (auto mode = ambientMode(text)) return *mode;
    throw DecodingError("Cannot initialize AmbientMode from invalid value " + text);
}
}  // namespace json

}  // namespace nimbret
