/*
 * Converts between byte offsets and UTF-16 positions by decoding and adding up units. Nothing is
 * cached, so each call scans from the start of the text it is given.
 */
#include "platform/text/UTF16.h"

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

std::size_t unitsOf(const utf8::Scalar& scalar) {
    return scalar.valid && scalar.value > 0xFFFF ? 2 : 1;
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            ++units;
            ++offset;
            continue;
        }
        const utf8::Scalar scalar = utf8::decode(text, offset);
        units += unitsOf(scalar);
        offset += scalar.length;
    }
    return units;
}

UTF16Range utf16Range(std::string_view text, TextRange range) {
    if (range.end > text.size()) range.end = text.size();
    // Clamped after the end, so that a range wholly past the text becomes an empty one at
    // text.size().
    if (range.begin > range.end) range.begin = range.end;
    const std::size_t location = utf16Length(text.substr(0, range.begin));
    return {location, utf16Length(range.of(text))};
}

std::size_t byteOffsetOfUTF16(std::string_view text, std::size_t utf16Offset) {
    std::size_t units = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, offset);
        units += unitsOf(scalar);
        // The test follows the addition, so either unit of a pair finds its scalar: in "a😀b",
        // offset 2 meets counts 1, then 3, and returns byte 1.
        if (units > utf16Offset) return offset;
        offset += scalar.length;
    }
    return text.size();
}

TextRange byteRangeOfUTF16(std::string_view text, UTF16Range range) {
    const std::size_t begin = byteOffsetOfUTF16(text, range.location);
    const std::size_t end = byteOffsetOfUTF16(text, range.location + range.length);
    // If location + length wraps around, the end falls before the start; the range then becomes
    // empty at `begin`.
    return {begin, end < begin ? begin : end};
}

}  // namespace nimbret
