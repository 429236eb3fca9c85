#pragma once

#include <string>
#include <string_view>

namespace nimbret::bench {

// The readable text of a manual page's roff source, roughly as `man` shows it: section headings and
// the tags of .TP and .IP on lines of their own, paragraph macros as blank lines, and in between the text
// lines and the arguments of the font macros (.B, .IR and the like) filled into one line per paragraph,
// without their font, size and special-character escapes; comments, macro definitions and every other
// request are dropped. No other layout (tables, indentation) is done. Empty for a page that only points
// to another (".so").
std::string manualPageText(std::string_view source);

}  // namespace nimbret::bench
