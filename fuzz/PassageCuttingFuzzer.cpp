// The passage cutter on any text: at most 24 pieces and 23 joins, in order by start and then end; pieces are
// not empty, lie one after another without overlap, hold whole characters, at most 480 of them, and have no
// white space at either end; a join follows the piece it starts with, ends where the next piece ends and is
// there exactly when it spans at most 480 characters; a text of at most 24 characters that are not white
// space loses only white space. Every UTF-16 place reads back, as the evidence check reads it, as the text it
// names, and passages() makes the same passages. The taking order takes each passage once.
//
// The whole input is the text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "NimbretCore/passages/EvidenceRevalidation.h"
#include "NimbretCore/passages/PassageCutting.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/UTF16.h"

namespace nimbret::fuzz {

namespace {

bool isSpace(std::string_view character) {
    return startsWithClass(character, CharacterClass::whitespacesAndNewlines);
}

void checkPiece(std::string_view text, CharacterIterator& boundaries, const PassageCut& piece) {
    const std::string_view bytes = piece.range.of(text);
    NIMBRET_PROMISE(!bytes.empty());
    NIMBRET_PROMISE(boundaries.isBoundary(piece.range.begin) && boundaries.isBoundary(piece.range.end));
    NIMBRET_PROMISE(characterCount(bytes) <= passageWindowCharacters);
    CharacterIterator characters(bytes);
    NIMBRET_PROMISE(!isSpace(bytes.substr(0, characters.next(0))));
    NIMBRET_PROMISE(!isSpace(bytes.substr(characters.previous(bytes.size()))));
}

void check(std::string_view text) {
    const std::vector<PassageCut> cuts = passageCuts(text);
    NIMBRET_PROMISE(cuts.size() <= 2 * passagePiecesKept - 1);
    const std::size_t total = utf16Length(text);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const PassageCut& cut = cuts[i];
        NIMBRET_PROMISE(cut.range.begin < cut.range.end && cut.range.end <= text.size());
        NIMBRET_PROMISE(cut.utf16Location + cut.utf16Length <= total);
        const auto read = textAtSourceRange(text, static_cast<std::int64_t>(cut.utf16Location),
                                            static_cast<std::int64_t>(cut.utf16Length));
        NIMBRET_PROMISE(read && *read == cut.range.of(text));
        if (i > 0) {
            const TextRange& before = cuts[i - 1].range;
            NIMBRET_PROMISE(before.begin < cut.range.begin ||
                            (before.begin == cut.range.begin && before.end < cut.range.end));
        }
    }

    // Split into pieces and joins: piece, join, piece, ... where each join starts with the piece before it.
    std::vector<PassageCut> pieces;
    std::vector<const PassageCut*> joins;  // joins[i]: the join of pieces i and i + 1, or null
    for (const PassageCut& cut : cuts) {
        if (!pieces.empty() && cut.range.begin == pieces.back().range.begin) {
            NIMBRET_PROMISE(joins.size() == pieces.size() && joins.back() == nullptr);
            joins.back() = &cut;
        } else {
            pieces.push_back(cut);
            joins.push_back(nullptr);
        }
    }
    NIMBRET_PROMISE(pieces.size() <= passagePiecesKept);
    CharacterIterator boundaries(text);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        checkPiece(text, boundaries, pieces[i]);
        if (i + 1 == pieces.size()) {
            NIMBRET_PROMISE(joins[i] == nullptr);
            break;
        }
        NIMBRET_PROMISE(pieces[i].range.end <= pieces[i + 1].range.begin);
        const TextRange span{pieces[i].range.begin, pieces[i + 1].range.end};
        const bool fits = characterCount(span.of(text)) <= passageWindowCharacters;
        NIMBRET_PROMISE((joins[i] != nullptr) == fits);
        if (joins[i]) NIMBRET_PROMISE(joins[i]->range == span);
    }

    // A text with at most 24 characters that are not white space has at most 24 pieces, all kept.
    std::size_t visible = 0;
    forEachCharacter(text, [&](std::string_view character) { visible += isSpace(character) ? 0 : 1; });
    if (visible <= passagePiecesKept) {
        std::size_t at = 0;
        for (const PassageCut& piece : pieces) {
            forEachCharacter(text.substr(at, piece.range.begin - at),
                             [&](std::string_view character) { NIMBRET_PROMISE(isSpace(character)); });
            at = piece.range.end;
        }
        forEachCharacter(text.substr(at),
                         [&](std::string_view character) { NIMBRET_PROMISE(isSpace(character)); });
    }

    const std::vector<Passage> made = passages(text, Item{}, Unit{}, std::nullopt, Date{});
    NIMBRET_PROMISE(made.size() == cuts.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        NIMBRET_PROMISE(made[i].text == cuts[i].range.of(text) && made[i].sources.size() == 1);
        NIMBRET_PROMISE(made[i].sources[0].utf16Location == static_cast<std::int64_t>(cuts[i].utf16Location));
        NIMBRET_PROMISE(made[i].sources[0].utf16Length == static_cast<std::int64_t>(cuts[i].utf16Length));
    }

    std::vector<std::size_t> order = spreadPositions(cuts.size());
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size(); ++i) NIMBRET_PROMISE(order[i] == i);
    NIMBRET_PROMISE(order.size() == cuts.size());
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("paragraphs", "One fish.\nTwo fish.\r\nRed fish.\n\n\u2028Blue fish. Old fish! New fish?");
    // Prepended marks after a sentence's end, which sentence breaking gives to the sentence before.
    seeds.add("prepended", "Hi!\u0600x");
    seeds.add("prepended-sentences", "Ab cd!\u0600Ef gh. Ij kl.");
    seeds.add("arabic",
              "\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F\u0600\u0661\u0660\u0660 "
              "\u062F\u064A\u0646\u0627\u0631. \u0634\u0643\u0631\u0627 \u062C\u0632\u064A\u0644\u0627.");
    seeds.add("prepended-marks",
              "a.\u06DDb. c!\u070Fd e?\u0890f g.\u0891h i.\u08E2j k.\U000110BDl m.\U000110CDn");
    // Marks on spaces and a prepended mark before a space, at the ends of pieces.
    seeds.add("marked-spaces", " \u0301abc def \u0301\nabc\u0601 \n \u0301");
    seeds.add("windows", repeated("a", 1000) + " " + repeated("b", 470) + " " + repeated("c", 129));
    seeds.add("emoji", repeated("\U0001F600", 500) + "\n" +
                           repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467 ", 30) +
                           "\U0001F1EB\U0001F1F7.");
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "word" + std::to_string(i) + "-word\n";
    seeds.add("many-pieces", lines);
    seeds.add("ill-formed", "Caf\xC3 \xFF\xFE. \xE2\x80 x\r\r\n\xF0\x9F\x98. y");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
