#pragma once

// Text measures in characters. A character is a user-perceived character: an extended grapheme cluster of
// Unicode text segmentation (root locale), so "e" + U+0301, a flag, an emoji ZWJ sequence and "\r\n" are one
// character each. Texts are UTF-8 and positions are byte offsets; ill-formed UTF-8 reads as U+FFFD per
// maximal subpart (UTF8.h), each such subpart a character of its own. Every function is safe for concurrent
// use.
//
// ASCII stretches are measured without ICU, so the common case costs about a byte compare per character. Each
// free function walks its text from an end; for many positions in one text walk once with a CharacterIterator
// or take characterBoundaries().

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text/BreakCursor.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/TextRange.h"

namespace nimbret {

// Walks the character boundaries of one text, forwards or backwards. The text must outlive the iterator. Not
// safe for concurrent use; make one per thread.
class CharacterIterator {
  public:
    explicit CharacterIterator(std::string_view text);
    ~CharacterIterator();

    // The boundary after the character that begins at `offset`. Requires `offset` to be a character boundary
    // below text.size().
    std::size_t next(std::size_t offset);

    // The last boundary before `offset`: the start of the character that holds the byte before it (so, for an
    // offset inside a character, that character's start). Requires `offset` above 0.
    std::size_t previous(std::size_t offset);

    // Whether `offset` is a character boundary; 0 and text.size() always are. Requires offset <= text.size().
    bool isBoundary(std::size_t offset);

  private:
    BreakCursor& cursor();

    std::string_view text_;
    std::unique_ptr<BreakCursor> cursor_;  // made on the first non-ASCII character
};

// Calls `visit(character)` for every character of `text`, in order, with the character's bytes (a view into
// `text`, whose position is character.data() - text.data()).
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    CharacterIterator characters(text);
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t end = characters.next(offset);
        visit(text.substr(offset, end - offset));
        offset = end;
    }
}

// The number of characters of `text`.
std::size_t characterCount(std::string_view text);

// The first `count` characters of `text` (all of it when it has fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);

// The last `count` characters of `text` (all of it when it has fewer).
std::string_view characterSuffix(std::string_view text, std::size_t count);

// The byte offset `distance` characters after (distance > 0) or before (distance < 0) the boundary `from`,
// stopping at the ends of the text. Requires `from` to be a character boundary.
std::size_t offsetByCharacters(std::string_view text, std::size_t from, std::ptrdiff_t distance);

// The byte offset at which character number `index` (from 0) begins; text.size() when index >= the count.
std::size_t byteOffsetOfCharacter(std::string_view text, std::size_t index);

// The number of the character that holds the byte at `offset`; the character count for offset >= text.size().
std::size_t characterIndexOfByte(std::string_view text, std::size_t offset);

// Every character boundary of `text` in order: 0, the start of every later character, and text.size(). An
// empty text gives {0}. Character i is [boundaries[i], boundaries[i + 1]).
std::vector<std::size_t> characterBoundaries(std::string_view text);

// `text` without the characters of `characterClass` at both ends, judged by their first scalar as
// startsWithClass does. Whole characters go: one that begins with a scalar of the class goes with the marks
// it carries, and one that begins otherwise stays whole (a prepended mark and the space it joins stay), so no
// character is split. The result is a view into `text`.
std::string_view trimmedCharacters(std::string_view text, CharacterClass characterClass);

// The pieces of `text` between characters equal to `separator` (one whole character, compared by bytes),
// empty pieces included: "a,,b" split at "," gives "a", "", "b", and the empty text gives one empty piece.
// Because a comparison is by whole characters, "\r\n" is not split at "\n".
std::vector<std::string_view> splitAtCharacter(std::string_view text, std::string_view separator);

}  // namespace nimbret
