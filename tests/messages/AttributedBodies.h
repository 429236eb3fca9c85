#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbret::testsupport {

// A synthetic message body shaped like an archived attributed string: a typed-stream header, the class
// chain down to "NSString", the 0x2B marker, the length (one byte, 0x81 + 16 bits or 0x82 + 32 bits, the
// shortest that fits) and the text, followed by attribute runs.
std::vector<std::uint8_t> attributedBody(std::string_view text);

// The same body with a chosen length form (0x81 or 0x82) even when a shorter one would fit.
std::vector<std::uint8_t> attributedBody(std::string_view text, std::uint8_t lengthForm);

}  // namespace nimbret::testsupport
