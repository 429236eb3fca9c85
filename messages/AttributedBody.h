#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The plain text of a message body stored as an archived attributed string (the `attributedBody` column).
namespace nimbret::AttributedBody {

// The text of the archived string in `blob`, found by its layout rather than by parsing the archive: after
// the first class name "NSString", the first 0x2B byte, then a length (one byte below 0x80; 0x81 and a
// 16-bit or 0x82 and a 32-bit little-endian length), then that many bytes of UTF-8. Nothing when any part
// is missing, the length is 0 or runs past the end; invalid UTF-8 is replaced by U+FFFD. Reads only inside
// `blob`, whatever its length fields claim.
std::optional<std::string> string(std::span<const std::uint8_t> blob);

}  // namespace nimbret::AttributedBody
