/*
 * Raw values and JSON decoding both go through ambientModeNames, so the accepted names cannot
 * differ between the two ways in.
 */
#include "NimbretCore/client/AmbientMode.h"

namespace nimbret {

std::string_view rawValue(AmbientMode mode) {
    return ambientModeNames.nameOf(mode);
}

std::optional<AmbientMode> ambientMode(std::string_view value) {
    return ambientModeNames.valueNamed(value);
}

namespace json {
AmbientMode Coder<AmbientMode>::decode(const Json& value) {
    return decodeName(value, ambientModeNames, "AmbientMode");
}
}  // namespace json

}  // namespace nimbret
