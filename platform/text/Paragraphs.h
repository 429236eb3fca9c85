#pragma once

// Paragraph enumeration: a paragraph ends at a line feed, a carriage return, "\r\n", U+0085, U+2028 or
// U+2029. Safe for concurrent use.

#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

struct Paragraph {
    // The paragraph without its terminator; empty for an empty paragraph (two terminators in a row).
    TextRange contents;
    // The paragraph with its terminator, if it has one.
    TextRange enclosing;
};

// The paragraphs of `text` in order, empty ones included. A terminator at the very end opens no further
// paragraph, so "a\n" has one paragraph and the empty text none.
std::vector<Paragraph> paragraphs(std::string_view text);

}  // namespace nimbret
