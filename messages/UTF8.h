#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbret::utf8 {

// One Unicode scalar read from UTF-8 bytes. An invalid sequence is reported with `valid` false, `value`
// U+FFFD and `length` the number of bytes of its maximal subpart (at least 1), the unit the Unicode standard
// replaces by one U+FFFD.
struct Scalar {
    char32_t value = 0;
    std::size_t length = 0;
    bool valid = false;
};

// Decodes the scalar that starts at `offset`. Requires offset < text.size(); reads only inside `text`.
Scalar decode(std::string_view text, std::size_t offset);

// Appends the UTF-8 form of the scalar `value` (which must be a Unicode scalar value) to `out`.
void append(std::string& out, char32_t value);

// `bytes` as valid UTF-8: unchanged when they already are, otherwise with every maximal invalid subpart
// replaced by U+FFFD.
std::string repaired(std::string_view bytes);

}  // namespace nimbret::utf8
