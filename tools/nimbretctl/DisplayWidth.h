#pragma once

#include <cstddef>
#include <string_view>

namespace nimbret::ctl {

// The number of terminal columns that the UTF-8 text `text` takes: 1 for most characters, 2 for the wide
// ones of East Asian scripts and for emoji, 0 for combining marks, joiners and variation selectors. A byte
// that is no part of a well-formed character counts as one column.
std::size_t displayWidth(std::string_view text);

}  // namespace nimbret::ctl
