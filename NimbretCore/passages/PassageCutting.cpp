#include "NimbretCore/passages/PassageCutting.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Paragraphs.h"
#include "platform/text/Sentences.h"
#include "platform/text/UTF16.h"

namespace nimbret {

namespace {

// The bucket targets divide the text into this many equal steps: 0, L/23, ... L.
constexpr std::size_t bucketScale = passagePiecesKept - 1;

struct Piece {
    TextRange range;  // bytes of the text, trimmed of white space, never empty
    std::size_t utf16Location = 0;
    std::size_t utf16Length = 0;
};

// The working state of cutting one text. Pieces arrive in text order; each piece's UTF-16 place is measured
// from the end of the one before, so the text is measured once.
class Cut {
  public:
    explicit Cut(std::string_view text) : text_(text), characters_(text), utf16Total_(utf16Length(text)) {}

    std::size_t utf16Total() const { return utf16Total_; }

    // Cuts the sentence [begin, end) into pieces of at most 480 characters. A sentence break can fall inside
    // a character: sentence breaking gives a prepended mark after a sentence's end (U+0600, U+06DD, ...) to
    // the sentence before, while it begins the next character. Both ends move to the start of the character
    // that holds them, so that sentences hold whole characters and their pieces never overlap.
    void addSentence(std::size_t begin, std::size_t end) {
        begin = characterStart(begin);
        end = characterStart(end);
        for (std::size_t start = begin; start < end;) {
            std::size_t stop = start;
            std::size_t lastSpace = 0;  // 0: none after the window's start
            for (std::size_t count = 0; count < passageWindowCharacters && stop < end; ++count) {
                const std::size_t next = characters_.next(stop);
                if (stop > start &&
                    startsWithClass(text_.substr(stop, next - stop), CharacterClass::whiteSpace)) {
                    lastSpace = stop;
                }
                stop = next;
            }
            // A window cut before the sentence's end ends at its last white space; the next window starts
            // there and trims it away.
            if (stop < end && lastSpace != 0) stop = lastSpace;
            addWindow({start, stop});
            start = stop;
        }
    }

    // The pieces to offer: all of them when there are at most 24, else the bucket holders in text order.
    std::vector<Piece> keptPieces() && {
        if (count_ <= passagePiecesKept) return std::move(first_);
        std::vector<Piece> kept;
        for (const auto& bucket : buckets_) {
            if (bucket) kept.push_back(bucket->piece);
        }
        return kept;
    }

  private:
    struct Held {
        Piece piece;
        std::size_t distance;
    };

    std::size_t characterStart(std::size_t offset) {
        return characters_.isBoundary(offset) ? offset : characters_.previous(offset);
    }

    void addWindow(TextRange window) {
        const std::string_view trimmedText =
            trimmedCharacters(window.of(text_), CharacterClass::whitespacesAndNewlines);
        if (trimmedText.empty()) return;
        const std::size_t begin = static_cast<std::size_t>(trimmedText.data() - text_.data());
        Piece piece{{begin, begin + trimmedText.size()}, 0, 0};
        piece.utf16Location = utf16Cursor_ + utf16Length(text_.substr(lastEnd_, begin - lastEnd_));
        piece.utf16Length = utf16Length(trimmedText);
        utf16Cursor_ = piece.utf16Location + piece.utf16Length;
        lastEnd_ = piece.range.end;

        ++count_;
        if (first_.size() < passagePiecesKept) first_.push_back(piece);

        // The nearest target to the piece's midpoint, compared at 23 times the scale so that it stays
        // integral.
        const std::size_t total = utf16Total_;
        const std::size_t middle = piece.utf16Location + piece.utf16Length / 2;
        const std::size_t bucket = std::min((bucketScale * middle + total / 2) / total, bucketScale);
        const std::size_t scaled = bucketScale * middle, target = bucket * total;
        const std::size_t distance = scaled > target ? scaled - target : target - scaled;
        auto& held = buckets_[bucket];
        if (!held || distance < held->distance) held = Held{piece, distance};
    }

    std::string_view text_;
    CharacterIterator characters_;
    std::size_t utf16Total_;
    std::size_t utf16Cursor_ = 0;  // UTF-16 offset of lastEnd_
    std::size_t lastEnd_ = 0;      // byte offset of the end of the last piece
    std::size_t count_ = 0;
    std::vector<Piece> first_;
    std::array<std::optional<Held>, passagePiecesKept> buckets_;
};

// Whether `text` has at most `limit` characters; looks at no more than that many.
bool spansAtMost(std::string_view text, std::size_t limit) {
    return characterPrefix(text, limit).size() == text.size();
}

}  // namespace

std::vector<PassageCut> passageCuts(std::string_view text) {
    std::vector<PassageCut> result;
    Cut cut(text);
    if (cut.utf16Total() == 0) return result;
    for (const Paragraph& paragraph : paragraphs(text)) {
        const TextRange contents = paragraph.contents;
        for (const TextRange& sentence : sentenceRanges(contents.of(text))) {
            cut.addSentence(contents.begin + sentence.begin, contents.begin + sentence.end);
        }
    }
    const std::vector<Piece> pieces = std::move(cut).keptPieces();

    // Pieces are disjoint and ascending, so piece i, join i+(i+1), piece i+1 is already the order by start
    // and then end.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        result.push_back({piece.range, piece.utf16Location, piece.utf16Length});
        if (i + 1 == pieces.size()) break;
        const Piece& next = pieces[i + 1];
        const TextRange joined{piece.range.begin, next.range.end};
        if (spansAtMost(joined.of(text), passageWindowCharacters)) {
            result.push_back(
                {joined, piece.utf16Location, next.utf16Location + next.utf16Length - piece.utf16Location});
        }
    }
    return result;
}

Passage passageAt(std::string_view text, const PassageCut& cut, const Item& item, const Unit& unit,
                  const std::optional<MessageReference>& message, Date modified) {
    PassageEvidence::Source source{item.id,
                                   unit.id,
                                   message,
                                   modified,
                                   static_cast<std::int64_t>(cut.utf16Location),
                                   static_cast<std::int64_t>(cut.utf16Length)};
    return {item, unit, std::string(cut.range.of(text)), {std::move(source)}};
}

std::vector<Passage> passages(std::string_view text, const Item& item, const Unit& unit,
                              const std::optional<MessageReference>& message, Date modified) {
    std::vector<Passage> result;
    for (const PassageCut& cut : passageCuts(text))
        result.push_back(passageAt(text, cut, item, unit, message, modified));
    return result;
}

std::vector<std::size_t> spreadPositions(std::size_t count) {
    std::vector<std::size_t> order;
    order.reserve(count);
    if (count < 3) {
        for (std::size_t i = 0; i < count; ++i) order.push_back(i);
        return order;
    }
    order.push_back(0);
    order.push_back(count - 1);
    std::deque<std::pair<std::size_t, std::size_t>> ranges{{1, count - 1}};
    while (!ranges.empty()) {
        const auto [low, high] = ranges.front();
        ranges.pop_front();
        if (low >= high) continue;
        const std::size_t middle = low + (high - low) / 2;
        order.push_back(middle);
        ranges.emplace_back(low, middle);
        ranges.emplace_back(middle + 1, high);
    }
    return order;
}

}  // namespace nimbret
