#pragma once

#include <cstddef>
#include <string_view>

namespace nimbret::ctl {

// The number of terminal columns that the UTF-8 text `text` takes: 1 for most characters, 2 for the wide
// ones of East Asian scripts and for emoji, 0 for combining marks, joiners and variation selectors. What is
// no well-formed character reads as U+FFFD (platform/text/UTF8.h), one column, as a terminal shows it.
std::size_t displayWidth(std::string_view text);

}  // namespace nimbret::ctl
