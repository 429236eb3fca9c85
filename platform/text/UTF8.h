#pragma once

// UTF-8 decoding and encoding at the byte level. Ill-formed sequences read as U+FFFD and consume their
// maximal subpart (at least one byte), the unit the Unicode standard replaces by one U+FFFD, so every reader
// of the system sees the same scalars in the same bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbret::utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// One scalar read from UTF-8 bytes: an invalid sequence has `valid` false, `value` U+FFFD and `length` the
// number of bytes of its maximal subpart.
struct Scalar {
    char32_t value = 0;
    std::size_t length = 0;
    bool valid = false;
};

// Decodes the scalar that starts at `offset`. Requires offset < text.size(); reads only inside `text`.
Scalar decode(std::string_view text, std::size_t offset);

// Decodes the scalar at `position` and advances `position` past it. Requires position < text.size().
inline char32_t next(std::string_view text, std::size_t& position) {
    Scalar scalar = decode(text, position);
    position += scalar.length;
    return scalar.value;
}

// Calls `visit(scalar)` for every scalar of `text`, in order.
template <class Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    std::size_t position = 0;
    while (position < text.size()) visit(next(text, position));
}

// The start of the scalar that ends at `offset`, as decode() reads the text from its start: a lead byte at
// most 4 bytes back whose sequence ends exactly there, else the byte before `offset` (an ill-formed subpart
// of its own). Requires 0 < offset <= text.size().
std::size_t previousScalarStart(std::string_view text, std::size_t offset);

// Writes the UTF-8 form of `scalar` (a Unicode scalar value) to `out` and returns its length, 1 to 4.
std::size_t encode(char32_t scalar, char out[4]);

// Appends the UTF-8 form of `scalar` (a Unicode scalar value) to `text`.
void append(std::string& text, char32_t scalar);

// Whether `text` decodes to exactly one scalar; when it does, `scalar` receives it.
bool isSingleScalar(std::string_view text, char32_t& scalar);

// `bytes` as valid UTF-8: unchanged when they already are, otherwise with every maximal invalid subpart
// replaced by U+FFFD.
std::string repaired(std::string_view bytes);

}  // namespace nimbret::utf8
