/*
 * Converts between UTF-8 bytes and Unicode scalars and replaces malformed sequences. Decoding
 * checks the lead byte, then the bytes after it, and reports how far to step whether or not the
 * sequence was valid. The repair loop relies on that length being at least 1 to reach the end of
 * its input.
 */
#include "messages/UTF8.h"

namespace nimbret::utf8 {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

}  // namespace

Scalar decode(std::string_view text, std::size_t offset) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    // The allowed range of the second byte depends on the lead byte (this excludes overlong forms,
    // surrogates and values above U+10FFFF); every later byte is a plain continuation byte.
    std::size_t length;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    char32_t value;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. They end in
    // the last branch, as do stray continuation bytes and F5 to FF, each an error of length 1.
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return {replacementCharacter, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (offset + i >= text.size()) return {replacementCharacter, i, false};
        const unsigned char next = byte(i);
        const bool fits = i == 1 ? inRange(next, secondLow, secondHigh) : inRange(next, 0x80, 0xBF);
        // The byte that does not fit is not counted, so the next decode starts at it: E2 28 gives
        // an error of length 1, then 28 is read as `(`.
        if (!fits) return {replacementCharacter, i, false};
        // Each step brings in six more bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = value << 6 | (next & 0x3F);
    }
    return {value, length, true};
}

void append(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | value >> 6));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | value >> 12));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | value >> 18));
        out.push_back(static_cast<char>(0x80 | (value >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::string repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Scalar scalar = decode(bytes, i);
        if (scalar.valid) {
            out.append(bytes.substr(i, scalar.length));
        } else {
            // One bad byte can become three here, so `out` may outgrow its reservation.
            append(out, replacementCharacter);
        }
        i += scalar.length;
    }
    return out;
}

}  // namespace nimbret::utf8
