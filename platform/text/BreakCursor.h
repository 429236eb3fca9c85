#pragma once

// The one seam to ICU's break iterators: character (extended grapheme cluster), word and sentence boundaries
// of a UTF-8 text, addressed by byte offsets. Ill-formed UTF-8 reads as U+FFFD per maximal subpart (as in
// UTF8.h), so every ill-formed subpart is a character of its own.

#include <cstddef>
#include <memory>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END
struct UText;

namespace nimbret {

enum class BreakKind { character, word, sentence };

// A break iterator over one text. The text must outlive the cursor. Not safe for concurrent use; cheap to
// make (it clones a per-thread prototype). Texts of 2 GiB or more, or a failure of ICU, fall back to a
// boundary at every scalar (characters) or no inner boundary at all (words and sentences).
class BreakCursor {
  public:
    BreakCursor(BreakKind kind, std::string_view text);
    ~BreakCursor();
    BreakCursor(const BreakCursor&) = delete;
    BreakCursor& operator=(const BreakCursor&) = delete;

    // The first boundary after `offset`; text.size() when there is none. Requires offset < text.size().
    std::size_t following(std::size_t offset);

    // The last boundary before `offset`; 0 when there is none. Requires 0 < offset <= text.size().
    std::size_t preceding(std::size_t offset);

    // Whether `offset` is a boundary; 0 and text.size() always are. Requires offset <= text.size().
    bool isBoundary(std::size_t offset);

    // For word cursors, after following(): whether the segment that ended at the returned boundary is a word
    // (letters, numbers, kana or ideographs) rather than white space, punctuation or symbols.
    bool lastSegmentIsWord() const;

  private:
    std::size_t scalarFollowing(std::size_t offset) const;
    std::size_t scalarPreceding(std::size_t offset) const;

    BreakKind kind_;
    std::string_view text_;
    UText* utext_ = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator_;  // null in the fallback
    // Where the ICU iterator stands, so that walking on from there is a step rather than a seek.
    std::size_t position_ = 0;
};

}  // namespace nimbret
