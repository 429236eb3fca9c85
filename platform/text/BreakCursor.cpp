/*
 * Finds text boundaries by running a clone of a per-thread ICU iterator over the caller's bytes,
 * which a UText exposes without copying them. Offsets pass between the caller and ICU unchanged,
 * since a UTF-8 UText counts in bytes. The moving calls share the iterator's place, mirrored in
 * position_, so each call that moves it has to update that field. When the constructor ends
 * without an iterator, the same methods answer from the two scalar helpers instead.
 */
#include "platform/text/BreakCursor.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <limits>

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// One prototype per kind and thread: ICU iterators are not safe for concurrent use, and cloning a prototype
// is much cheaper than creating an iterator from its rules.
icu::BreakIterator* prototype(BreakKind kind) {
    struct Prototypes {
        std::unique_ptr<icu::BreakIterator> character, word, sentence;
        bool made = false;
    };
    thread_local Prototypes prototypes;
    if (!prototypes.made) {
        // Set before anything is created, so a kind that ICU can't make stays null on this thread
        // and isn't tried again for each cursor.
        prototypes.made = true;
        UErrorCode status = U_ZERO_ERROR;
        prototypes.character.reset(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) prototypes.character.reset();
        // ICU functions do nothing when handed a failed status, so one kind's failure must be
        // cleared before the next is made.
        status = U_ZERO_ERROR;
        prototypes.word.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) prototypes.word.reset();
        // English sentence breaks with the standard suppressions, so "Mr. Smith" or "e.g. this" stays whole.
        status = U_ZERO_ERROR;
        prototypes.sentence.reset(icu::BreakIterator::createSentenceInstance(
            icu::Locale::createFromName("en@ss=standard"), status));
        // Losing the suppressions is better than losing sentence breaks altogether, so the root
        // rules are tried before giving up.
        if (U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            prototypes.sentence.reset(
                icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) prototypes.sentence.reset();
        }
    }
    switch (kind) {
        case BreakKind::character:
            return prototypes.character.get();
        case BreakKind::word:
            return prototypes.word.get();
        case BreakKind::sentence:
            return prototypes.sentence.get();
    }
    return nullptr;
}

}  // namespace

BreakCursor::BreakCursor(BreakKind kind, std::string_view text) : kind_(kind), text_(text) {
    // ICU's break positions are int32_t, so the longest text it gets here has 2,147,483,646 bytes.
    // This bound is what makes the narrowing casts in the other methods lossless.
    if (text.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return;
    icu::BreakIterator* source = prototype(kind);
    if (!source) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utext_);
        utext_ = nullptr;
        return;
    }
    iterator_.reset(source->clone());
    if (!iterator_) return;
    // Setting the text puts the iterator at 0, which agrees with the initial position_.
    iterator_->setText(utext_, status);
    if (U_FAILURE(status)) iterator_.reset();
}

BreakCursor::~BreakCursor() {
    // Members are destroyed only after this body, so without the explicit reset the iterator would
    // outlive the UText it was set to.
    iterator_.reset();
    if (utext_) utext_close(utext_);
}

std::size_t BreakCursor::following(std::size_t offset) {
    if (offset >= text_.size()) return text_.size();
    if (!iterator_) return scalarFollowing(offset);
    // When the iterator already stands at the offset, next() gives the same boundary as
    // following() without a search for a safe starting point.
    const int32_t next =
        offset == position_ ? iterator_->next() : iterator_->following(static_cast<int32_t>(offset));
    position_ = next == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(next);
    return position_;
}

std::size_t BreakCursor::preceding(std::size_t offset) {
    if (offset == 0) return 0;
    if (offset > text_.size()) offset = text_.size();
    if (!iterator_) return scalarPreceding(offset);
    const int32_t previous =
        offset == position_ ? iterator_->previous() : iterator_->preceding(static_cast<int32_t>(offset));
    position_ = previous == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(previous);
    return position_;
}

bool BreakCursor::isBoundary(std::size_t offset) {
    if (offset == 0 || offset >= text_.size()) return true;
    // In the fallback, an offset is a boundary if one step back and one step forward return to it.
    // Inside a two-byte scalar at 0, offset 1 goes back to 0 and forward to 2, so it is none.
    if (!iterator_) return offset == scalarFollowing(scalarPreceding(offset));
    const bool boundary = iterator_->isBoundary(static_cast<int32_t>(offset));
    // The query itself moves the iterator, to the offset or to the next boundary after it. With a
    // stale position_ of 0, a later following(0) would call next() from the new place and skip
    // boundaries.
    position_ = static_cast<std::size_t>(iterator_->current());
    return boundary;
}

bool BreakCursor::lastSegmentIsWord() const {
    if (!iterator_) return true;
    // The status belongs to the boundary where the iterator now stands, so another moving call in
    // between changes the answer. ICU keeps the values below this limit for segments that are not
    // words.
    return iterator_->getRuleStatus() >= UBRK_WORD_NONE_LIMIT;
}

std::size_t BreakCursor::scalarFollowing(std::size_t offset) const {
    if (kind_ != BreakKind::character) return text_.size();
    return offset + utf8::decode(text_, offset).length;
}

std::size_t BreakCursor::scalarPreceding(std::size_t offset) const {
    if (kind_ != BreakKind::character) return 0;
    return utf8::previousScalarStart(text_, offset);
}

}  // namespace nimbret
