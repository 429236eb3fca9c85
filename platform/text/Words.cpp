/*
 * Steps through the text from boundary to boundary and keeps the segments the cursor counts as
 * words; empty text gives an empty list.
 */
#include "platform/text/Words.h"

#include "platform/text/BreakCursor.h"

namespace nimbret {

std::vector<TextRange> wordRanges(std::string_view text) {
    std::vector<TextRange> words;
    BreakCursor cursor(BreakKind::word, text);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = cursor.following(start);
        if (cursor.lastSegmentIsWord()) words.push_back({start, end});
        start = end;
    }
    return words;
}

}  // namespace nimbret
