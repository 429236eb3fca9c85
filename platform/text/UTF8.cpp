/*
 * Decodes, encodes and repairs UTF-8 by hand. decode() is the base: it reports how many bytes to
 * consume even for ill-formed input, at least one, so loops that add its length always advance.
 * previousScalarStart, isSingleScalar and repaired rely on it and therefore agree on where scalars
 * begin.
 */
#include "platform/text/UTF8.h"

namespace nimbret::utf8 {

namespace {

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
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
        // E0 80 80 would spell U+0000 in three bytes; with the bound raised, the second byte fails
        // and only E0 is consumed.
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        // Reached by a stray continuation byte, by C0 and C1, and by F5 and above, none of which
        // can start a sequence.
        return {replacementCharacter, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (offset + i >= text.size()) return {replacementCharacter, i, false};
        const unsigned char next = byte(i);
        const bool fits = i == 1 ? inRange(next, secondLow, secondHigh) : inRange(next, 0x80, 0xBF);
        // The byte that does not fit is left for the next call, since it may start a scalar: E2 82
        // 41 gives one U+FFFD of length 2, then "A".
        if (!fits) return {replacementCharacter, i, false};
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29, which
        // is 0xE9.
        value = value << 6 | (next & 0x3F);
    }
    return {value, length, true};
}

std::size_t previousScalarStart(std::string_view text, std::size_t offset) {
    for (std::size_t back = offset < 4 ? offset : 4; back > 1; --back) {
        const std::size_t start = offset - back;
        const bool continuation = (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
        // Only the length is compared, not `valid`, so a truncated sequence also counts as one
        // unit. For "a€" and offset 4, four bytes back is "a" with length 1, and three back is the
        // euro sign with length 3, so the result is 1.
        if (!continuation && decode(text, start).length == back) return start;
    }
    return offset - 1;
}

// Picks the shortest form that holds the value and does not check that it is a scalar. U+00E9
// takes the two-byte branch and gives C3 A9.
std::size_t encode(char32_t scalar, char out[4]) {
    if (scalar < 0x80) {
        out[0] = static_cast<char>(scalar);
        return 1;
    }
    if (scalar < 0x800) {
        out[0] = static_cast<char>(0xC0 | (scalar >> 6));
        out[1] = static_cast<char>(0x80 | (scalar & 0x3F));
        return 2;
    }
    if (scalar < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (scalar >> 12));
        out[1] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (scalar & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (scalar >> 18));
    out[1] = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (scalar & 0x3F));
    return 4;
}

void append(std::string& text, char32_t scalar) {
    char bytes[4];
    text.append(bytes, encode(scalar, bytes));
}

bool isSingleScalar(std::string_view text, char32_t& scalar) {
    if (text.empty()) return false;
    std::size_t position = 0;
    const char32_t first = next(text, position);
    // `scalar` is written only after this check, so the caller's value survives a false result.
    // One ill-formed subpart filling the text passes too, as U+FFFD.
    if (position != text.size()) return false;
    scalar = first;
    return true;
}

std::string repaired(std::string_view bytes) {
    std::string out;
    // A first estimate only: U+FFFD takes three bytes and may replace a single one, so the result
    // can be longer than the input.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Scalar scalar = decode(bytes, i);
        if (scalar.valid) {
            out.append(bytes.substr(i, scalar.length));
        } else {
            append(out, replacementCharacter);
        }
        i += scalar.length;
    }
    return out;
}

}  // namespace nimbret::utf8
