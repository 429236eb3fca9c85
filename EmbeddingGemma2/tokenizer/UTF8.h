#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbret::tokenizer_utf8 {

// The replacement character that stands for every ill-formed sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar that starts at `text[position]` and advances `position` past it. An ill-formed sequence
// reads as U+FFFD and consumes its maximal well-formed prefix (at least one byte), the way the Unicode
// standard recommends, so that every tokenizer of this module sees the same scalars in the same bytes.
// Requires position < text.size().
char32_t next(std::string_view text, std::size_t& position);

// Calls `visit(scalar)` for every scalar of `text`, in order (ill-formed sequences as U+FFFD).
template <class Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    std::size_t position = 0;
    while (position < text.size()) visit(next(text, position));
}

// Writes the UTF-8 form of `scalar` (which must be a Unicode scalar value) to `out` and returns its length, 1
// to 4.
std::size_t encode(char32_t scalar, char out[4]);

// Appends the UTF-8 form of `scalar` to `text`.
void append(std::string& text, char32_t scalar);

// Whether `text` holds exactly one scalar after decoding (ill-formed sequences count as U+FFFD); when it
// does, `scalar` receives it.
bool isSingleScalar(std::string_view text, char32_t& scalar);

}  // namespace nimbret::tokenizer_utf8
