#include "tools/nimbretctl/DisplayWidth.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/text/UTF8.h"

namespace nimbret::ctl {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr std::array<Range, 9> zeroWidth{{
    {0x0300, 0x036F},  // combining diacritical marks
    {0x0483, 0x0489},  // Cyrillic combining marks
    {0x0591, 0x05BD},  // Hebrew points
    {0x1AB0, 0x1AFF},  // combining diacritical marks, extended
    {0x1DC0, 0x1DFF},  // combining diacritical marks, supplement
    {0x200B, 0x200F},  // zero-width space, joiners, direction marks
    {0x20D0, 0x20FF},  // combining marks for symbols
    {0xFE00, 0xFE0F},  // variation selectors
    {0xFE20, 0xFE2F},  // combining half marks
}};

constexpr std::array<Range, 12> doubleWidth{{
    {0x1100, 0x115F},    // Hangul Jamo
    {0x2E80, 0x303E},    // CJK radicals, punctuation
    {0x3041, 0x33FF},    // kana, CJK symbols
    {0x3400, 0x4DBF},    // CJK extension A
    {0x4E00, 0x9FFF},    // CJK ideographs
    {0xA000, 0xA4CF},    // Yi
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE30, 0xFE4F},    // CJK compatibility forms
    {0xFF00, 0xFF60},    // full-width forms
    {0xFFE0, 0xFFE6},    // full-width signs
    {0x1F300, 0x3FFFD},  // emoji and pictographs, CJK extensions B and later
}};

template <std::size_t N>
bool within(const std::array<Range, N>& ranges, char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    utf8::forEachScalar(text, [&width](char32_t c) {
        if (within(zeroWidth, c)) return;
        width += within(doubleWidth, c) ? 2 : 1;
    });
    return width;
}

}  // namespace nimbret::ctl
