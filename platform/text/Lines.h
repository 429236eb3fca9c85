#pragma once

// Splitting a text into lines. Safe for concurrent use.

#include <string_view>
#include <vector>

namespace nimbret {

// The pieces of `text` between newline characters (line feed, vertical tab, form feed, carriage return, the
// single character "\r\n", U+0085, U+2028 and U+2029), empty pieces included: "a\n\nb" gives "a", "", "b",
// "a\r\nb" gives "a", "b", and the empty text one empty piece. Views into `text`.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace nimbret
