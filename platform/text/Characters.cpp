/*
 * Walks, counts and cuts text by user-perceived characters, using byte offsets throughout.
 * CharacterIterator settles a position between two ASCII bytes by looking at them and hands the
 * rest to a BreakCursor. The free functions each build their own iterator and step it from one end
 * or a given boundary, so their cost grows with the distance walked. The pieces they return are
 * views, valid only as long as the caller's text.
 */
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

bool isASCII(char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
    // the cast.
    return static_cast<unsigned char>(c) < 0x80;
}

}  // namespace

// Between two ASCII bytes there is always a character boundary except inside "\r\n": every rule of grapheme
// clustering that joins scalars involves a non-ASCII one. Everything else goes to ICU.

CharacterIterator::CharacterIterator(std::string_view text) : text_(text) {}

CharacterIterator::~CharacterIterator() = default;

BreakCursor& CharacterIterator::cursor() {
    // The cursor is kept for later calls, so consecutive non-ASCII steps can continue from where
    // it stands.
    if (!cursor_) cursor_ = std::make_unique<BreakCursor>(BreakKind::character, text_);
    return *cursor_;
}

std::size_t CharacterIterator::next(std::size_t offset) {
    if (offset >= text_.size()) return text_.size();
    const char c = text_[offset];
    if (isASCII(c)) {
        if (offset + 1 == text_.size()) return text_.size();
        const char d = text_[offset + 1];
        // An ASCII byte before a non-ASCII one is left to ICU, because a mark may join it: for "e"
        // + U+0301, next(0) is 3, not 1.
        if (isASCII(d)) return c == '\r' && d == '\n' ? offset + 2 : offset + 1;
    }
    // ASCII steps don't move the cursor, so it may lag behind offset; it compares the two itself
    // and seeks when they differ.
    return cursor().following(offset);
}

std::size_t CharacterIterator::previous(std::size_t offset) {
    if (offset == 0) return 0;
    if (offset > text_.size()) offset = text_.size();
    const char c = text_[offset - 1];
    if (isASCII(c)) {
        if (offset == 1) return 0;
        const char b = text_[offset - 2];
        // The mirror of next(): at the end of "\r\n" this goes back 2 bytes, and a non-ASCII byte
        // before an ASCII one goes to ICU, since some scalars join the character after them.
        if (isASCII(b)) return b == '\r' && c == '\n' ? offset - 2 : offset - 1;
    }
    return cursor().preceding(offset);
}

bool CharacterIterator::isBoundary(std::size_t offset) {
    if (offset == 0 || offset >= text_.size()) return true;
    const char before = text_[offset - 1];
    const char after = text_[offset];
    // The two bytes that touch the offset are enough here. An offset inside a multi-byte scalar
    // has non-ASCII bytes on both sides, so it reaches the cursor.
    if (isASCII(before) && isASCII(after)) return !(before == '\r' && after == '\n');
    return cursor().isBoundary(offset);
}

std::size_t characterCount(std::string_view text) {
    CharacterIterator characters(text);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset = characters.next(offset)) ++count;
    return count;
}

std::string_view characterPrefix(std::string_view text, std::size_t count) {
    return text.substr(0, offsetByCharacters(text, 0, static_cast<std::ptrdiff_t>(count)));
}

std::string_view characterSuffix(std::string_view text, std::size_t count) {
    return text.substr(offsetByCharacters(text, text.size(), -static_cast<std::ptrdiff_t>(count)));
}

std::size_t offsetByCharacters(std::string_view text, std::size_t from, std::ptrdiff_t distance) {
    CharacterIterator characters(text);
    std::size_t offset = from > text.size() ? text.size() : from;
    // At most one of the two loops runs, by the sign of distance. Moving 5 from the start of "ab"
    // stops at 2 with distance still 3, so the backward loop is skipped.
    for (; distance > 0 && offset < text.size(); --distance) offset = characters.next(offset);
    for (; distance < 0 && offset > 0; ++distance) offset = characters.previous(offset);
    return offset;
}

std::size_t byteOffsetOfCharacter(std::string_view text, std::size_t index) {
    return offsetByCharacters(text, 0, static_cast<std::ptrdiff_t>(index));
}

std::size_t characterIndexOfByte(std::string_view text, std::size_t offset) {
    CharacterIterator characters(text);
    std::size_t index = 0;
    for (std::size_t start = 0; start < text.size(); ++index) {
        const std::size_t end = characters.next(start);
        // The first character that ends beyond the offset holds it. In "\r\nx", offset 1 is below
        // the first end, 2, and gives 0; offset 3 passes both characters and gives 2.
        if (offset < end) return index;
        start = end;
    }
    return index;
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries{0};
    CharacterIterator characters(text);
    for (std::size_t offset = 0; offset < text.size();) {
        offset = characters.next(offset);
        boundaries.push_back(offset);
    }
    return boundaries;
}

std::string_view trimmedCharacters(std::string_view text, CharacterClass characterClass) {
    CharacterIterator characters(text);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t next = characters.next(start);
        if (!startsWithClass(text.substr(start, next - start), characterClass)) break;
        start = next;
    }
    std::size_t end = text.size();
    // Bounded by start, so a text made only of class members ends as an empty view rather than
    // with end before start.
    while (end > start) {
        const std::size_t previous = characters.previous(end);
        if (!startsWithClass(text.substr(previous, end - previous), characterClass)) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> splitAtCharacter(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // An empty separator would be found at every offset, so the text is returned whole.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    CharacterIterator characters(text);
    std::size_t pieceStart = 0;
    for (std::size_t found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, found + 1)) {
        // Skips matches inside an accepted separator. With a flag of two equal 4-byte halves and a
        // text of two such flags, the match at 0 sets pieceStart to 8, the one at 4 is skipped and
        // the one at 8 splits again.
        if (found < pieceStart) continue;
        const std::size_t end = found + separator.size();
        // Both ends must be boundaries: a comma followed by a combining accent is a different
        // character from a plain comma and does not split.
        if (!characters.isBoundary(found) || !characters.isBoundary(end)) continue;
        // The separator must be one character, not a run of several.
        if (characters.next(found) != end) continue;
        pieces.push_back(text.substr(pieceStart, found - pieceStart));
        pieceStart = end;
    }
    // Added even when empty, so there is one more piece than there are splits.
    pieces.push_back(text.substr(pieceStart));
    return pieces;
}

}  // namespace nimbret
