/*
 * Converts between UTF-8 bytes and Unicode scalars, tolerating malformed input when decoding. One
 * decoder validates while it assembles bits, and the single-scalar test relies on it, so both
 * agree on what counts as one character.
 */
#include "EmbeddingGemma2/tokenizer/UTF8.h"

namespace nimbret::tokenizer_utf8 {

char32_t next(std::string_view text, std::size_t& position) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(position);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    // Length and the allowed range of the first continuation byte (which rules out overlong forms, surrogates
    // and values above U+10FFFF); later continuation bytes are always 80...BF.
    int continuations = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    char32_t scalar = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        scalar = lead & 0x0F;
        // E0 80 80 would spell a value below U+0800 in three bytes, so after E0 the next byte must
        // be at least A0.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5...FF can't start a sequence; skipping one byte
        // guarantees progress.
        ++position;
        return kReplacement;
    }
    std::size_t i = position + 1;
    for (int k = 0; k < continuations; ++k, ++i) {
        if (i >= text.size() || byte(i) < lower || byte(i) > upper) {
            // The offending byte is not consumed, since it may start a scalar of its own: E2 82 41
            // reads as U+FFFD, then "A".
            position = i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6) | (byte(i) & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    position = i;
    return scalar;
}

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
    // No range check happens here: a value above U+10FFFF would produce bytes that `next` rejects.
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
    // Leftover bytes mean more than one scalar, and `scalar` then keeps its old value.
    if (position != text.size()) return false;
    scalar = first;
    return true;
}

}  // namespace nimbret::tokenizer_utf8
