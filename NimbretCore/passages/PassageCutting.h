#pragma once

// Cutting a text into the candidate passages the passage selector embeds and compares, and the order in which
// the selector takes them. Lengths count characters (extended grapheme clusters); the positions recorded in
// the sources count UTF-16 code units. Every function here is pure and safe for concurrent use.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbretCore/passages/Passage.h"
#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/MessageReference.h"
#include "NimbretCore/records/Unit.h"
#include "platform/foundation/Date.h"
#include "platform/text/TextRange.h"

namespace nimbret {

// The most characters of one piece, and of two neighbouring pieces offered joined.
inline constexpr std::size_t passageWindowCharacters = 480;
// A text with more pieces keeps this many, spread over the text.
inline constexpr std::size_t passagePiecesKept = 24;

// The candidate passages of `text`, sorted by start and then by end.
//
// The text is split into paragraphs and each paragraph into sentences. A sentence is cut into pieces of at
// most 480 characters, at the last white space of each window when there is one after the window's start,
// else hard at 480; pieces are trimmed of white space and line breaks by whole characters (trimmedCharacters)
// and empty ones dropped. A text with more than 24 pieces keeps one piece per bucket of 24 evenly spaced
// targets along the text, the piece whose UTF-16 midpoint is nearest to the target (the earlier on a tie).
// Each two neighbouring kept pieces are also offered as the one range from the first's start to the second's
// end (taking in what lies between) when that spans at most 480 characters; such a join follows the piece it
// starts with. So at most 47 passages come out of any text.
//
// Every passage carries `item` and `unit`, and one source with the item's and unit's identifiers, `message`,
// `modified` and the passage's UTF-16 range within `text`. An empty text, or one of white space only, gives
// none. Never fails.
std::vector<Passage> passages(std::string_view text, const Item& item, const Unit& unit,
                              const std::optional<MessageReference>& message, Date modified);

// Where one passage of passages() lies in its text: its bytes and its UTF-16 range.
struct PassageCut {
    TextRange range;
    std::size_t utf16Location = 0;
    std::size_t utf16Length = 0;
};

// The places of the passages that passages() makes of `text`, in the same order, for a caller that builds
// only a few of them.
std::vector<PassageCut> passageCuts(std::string_view text);

// The passage of `text` at `cut`, as passages() makes it with the same item, unit, message and date.
Passage passageAt(std::string_view text, const PassageCut& cut, const Item& item, const Unit& unit,
                  const std::optional<MessageReference>& message, Date modified);

// The positions of a list of `count` elements in the selector's taking order: with fewer than 3 as they
// stand; otherwise the first, the last, then the middle of the remaining range and breadth-first the middles
// of its halves (5 elements give 0, 4, 2, 1, 3).
std::vector<std::size_t> spreadPositions(std::size_t count);

// The passages, or whatever stands for them, in the selector's taking order (spreadPositions).
template <typename T>
std::vector<T> spreadOrder(std::vector<T> list) {
    std::vector<T> ordered;
    ordered.reserve(list.size());
    for (const std::size_t position : spreadPositions(list.size()))
        ordered.push_back(std::move(list[position]));
    return ordered;
}

}  // namespace nimbret
