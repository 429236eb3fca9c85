/*
 * Finds the text by scanning for byte patterns, class name, then marker, then length, and gives
 * nothing as soon as one step fails, so a caller gets the complete text or none.
 */
#include "messages/AttributedBody.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/text/UTF8.h"

namespace nimbret::AttributedBody {

namespace {

constexpr std::array<std::uint8_t, 8> className = {'N', 'S', 'S', 't', 'r', 'i', 'n', 'g'};
constexpr std::uint8_t stringMarker = 0x2B;

}  // namespace

std::optional<std::string> string(std::span<const std::uint8_t> blob) {
    const std::size_t n = blob.size();
    auto name = std::search(blob.begin(), blob.end(), className.begin(), className.end());
    if (name == blob.end()) return std::nullopt;
    // Starting behind the name keeps the search from looking at bytes that lie before the string's
    // own data.
    auto marker = std::find(name + className.size(), blob.end(), stringMarker);
    if (marker == blob.end()) return std::nullopt;

    // Only this first marker is examined: a bad length behind it ends the decoding.
    const std::size_t i = static_cast<std::size_t>(marker - blob.begin());
    if (i + 1 >= n) return std::nullopt;
    const std::uint8_t k = blob[i + 1];
    std::size_t length;
    std::size_t start;
    if (k == 0x82) {
        if (i + 5 >= n) return std::nullopt;
        // The lowest byte comes first, and widening before the shift keeps the top byte out of an
        // int's sign bit.
        length = std::size_t{blob[i + 2]} | std::size_t{blob[i + 3]} << 8 | std::size_t{blob[i + 4]} << 16 |
                 std::size_t{blob[i + 5]} << 24;
        start = i + 6;
    } else if (k == 0x81) {
        if (i + 3 >= n) return std::nullopt;
        // For example, 81 2C 01 gives 0x2C + 0x01 * 256 = 300 bytes, starting at i + 4.
        length = std::size_t{blob[i + 2]} | std::size_t{blob[i + 3]} << 8;
        start = i + 4;
    } else if (k & 0x80) {
        // 0x80 and 0x83 to 0xFF introduce no length form that is handled here.
        return std::nullopt;
    } else {
        length = k;
        start = i + 2;
    }
    // start <= n holds here, so the subtraction cannot wrap.
    if (length == 0 || length > n - start) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(blob.data() + start), length);
    return utf8::repaired(bytes);
}

}  // namespace nimbret::AttributedBody
