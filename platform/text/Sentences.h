#pragma once

// Sentence segmentation (ICU's sentence rules for English, with its standard list of abbreviations such as
// "Mr." and "e.g." that do not end a sentence). Safe for concurrent use.

#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

// The sentences of `text` in order. They cover the text without gaps: each sentence takes in the spaces and
// the line end that follow it (trim them where the exact words matter), and a line end always ends a
// sentence. The empty text has none.
std::vector<TextRange> sentenceRanges(std::string_view text);

}  // namespace nimbret
