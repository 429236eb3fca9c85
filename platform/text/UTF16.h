#pragma once

// UTF-16 measures of UTF-8 text, for the positions that travel to the app (they count UTF-16 code units).
// A scalar above U+FFFF counts 2 units, every other scalar 1; an ill-formed subpart reads as U+FFFD (UTF8.h)
// and so counts 1. Safe for concurrent use.

#include <cstddef>
#include <string_view>

#include "platform/text/TextRange.h"

namespace nimbret {

// A location and a length in UTF-16 code units.
struct UTF16Range {
    std::size_t location = 0;
    std::size_t length = 0;

    friend bool operator==(const UTF16Range&, const UTF16Range&) = default;
};

// The number of UTF-16 code units of `text`. For a position inside a long text, measure the gap from an
// earlier known position (utf16Length(text.substr(known, position - known))) rather than from the start.
std::size_t utf16Length(std::string_view text);

// The UTF-16 location and length of `range` within `text`. Requires the range to lie on scalar boundaries
// inside the text.
UTF16Range utf16Range(std::string_view text, TextRange range);

// The byte offset of the scalar that holds UTF-16 unit number `utf16Offset` (so an offset between the two
// units of a surrogate pair gives the start of its scalar); text.size() when the offset reaches the end.
std::size_t byteOffsetOfUTF16(std::string_view text, std::size_t utf16Offset);

// The byte range of a UTF-16 range of `text`, each end found as by byteOffsetOfUTF16 (an end inside a
// surrogate pair leaves that scalar out, a start inside one takes it in).
TextRange byteRangeOfUTF16(std::string_view text, UTF16Range range);

}  // namespace nimbret
