#pragma once

// Word segmentation (ICU's word rules, root locale): "don't", "3.14" and "e.g" are one word each, while a
// hyphen, a slash or white space separates words. Safe for concurrent use.

#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

// The words of `text` in order: the segments made of letters, numbers, kana or ideographs, leaving out white
// space, punctuation and symbols.
std::vector<TextRange> wordRanges(std::string_view text);

}  // namespace nimbret
