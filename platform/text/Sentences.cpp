/*
 * Walks the text with one sentence cursor, each boundary closing a range and opening the next; the
 * loop ends only if following() returns an offset beyond `start`.
 */
#include "platform/text/Sentences.h"

#include "platform/text/BreakCursor.h"

namespace nimbret {

std::vector<TextRange> sentenceRanges(std::string_view text) {
    std::vector<TextRange> sentences;
    if (text.empty()) return sentences;
    BreakCursor cursor(BreakKind::sentence, text);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = cursor.following(start);
        sentences.push_back({start, end});
        start = end;
    }
    return sentences;
}

}  // namespace nimbret
