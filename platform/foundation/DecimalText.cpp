#include "platform/foundation/DecimalText.h"

#include <charconv>
#include <cmath>

namespace nimbret {

std::string decimalText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Positional notation of the largest double has 309 digits; of the smallest subnormal, 326 characters.
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace nimbret
