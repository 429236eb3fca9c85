#include "NimbretCore/passages/PassageCutting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "NimbretCore/passages/EvidenceRevalidation.h"
#include "platform/text/UTF8.h"

namespace nimbret {
namespace {

Item fixtureItem() {
    Item item;
    item.id = 41;
    item.path = "/home/a/notes.txt";
    item.title = "notes.txt";
    return item;
}

Unit fixtureUnit() {
    return Unit{52, 41, UnitKind::text, Locator::chunk(3), "the unit's own text"};
}

const Date fixtureDate = Date::sinceReferenceDate(700000000.5);

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Cuts `text` and checks what every passage must hold: the item and unit copied, one source naming them with
// the given message and date, and a UTF-16 range that selects exactly the passage's text.
std::vector<Passage> cut(const std::string& text, const std::optional<MessageReference>& message = {}) {
    std::vector<Passage> found = passages(text, fixtureItem(), fixtureUnit(), message, fixtureDate);
    for (const Passage& passage : found) {
        EXPECT_EQ(passage.item, fixtureItem());
        EXPECT_EQ(passage.unit, fixtureUnit());
        if (passage.sources.size() != 1) {
            ADD_FAILURE() << "a cut passage has one source";
            continue;
        }
        const PassageEvidence::Source& source = passage.sources[0];
        EXPECT_EQ(source.itemID, 41);
        EXPECT_EQ(source.unitID, 52);
        EXPECT_EQ(source.message, message);
        EXPECT_EQ(source.modified, fixtureDate);
        // Read back as the evidence check reads it.
        EXPECT_EQ(textAtSourceRange(text, source.utf16Location, source.utf16Length), passage.text)
            << "range " << source.utf16Location << "+" << source.utf16Length;
    }
    return found;
}

std::vector<std::string> texts(const std::vector<Passage>& found) {
    std::vector<std::string> result;
    for (const Passage& passage : found) result.push_back(passage.text);
    return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> utf16Ranges(const std::vector<Passage>& found) {
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    for (const Passage& passage : found) {
        result.emplace_back(passage.sources[0].utf16Location, passage.sources[0].utf16Length);
    }
    return result;
}

TEST(PassageCutting, CutsParagraphsSentencesAndWindows) {
    const std::string sentence300 = "Word " + repeated("word ", 58) + "last.";
    ASSERT_EQ(sentence300.size(), 300u);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> passages;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"white space only", " \n\t \r\n  \u2028 ", {}},
        {"shorter than one passage", "  Hello there.  ", {"Hello there."}},
        {"paragraphs with their joins",
         "One fish.\nTwo fish.\nRed fish.",
         {"One fish.", "One fish.\nTwo fish.", "Two fish.", "Two fish.\nRed fish.", "Red fish."}},
        {"sentences of one paragraph",
         "It rained. We stayed in.",
         {"It rained.", "It rained. We stayed in.", "We stayed in."}},
        {"CR LF ends a paragraph and is one character",
         "First line.\r\nSecond line.",
         {"First line.", "First line.\r\nSecond line.", "Second line."}},
        {"empty paragraphs give nothing",
         "Top.\n\n\n   \nBottom.",
         {"Top.", "Top.\n\n\n   \nBottom.", "Bottom."}},
        {"hard cuts without white space",
         repeated("a", 1000),
         {repeated("a", 480), repeated("a", 480), repeated("a", 40)}},
        {"cut at the only space",
         repeated("b", 470) + " " + repeated("c", 129),
         {repeated("b", 470), repeated("c", 129)}},
        {"a space at the window's start does not count",
         " " + repeated("d", 600),
         {repeated("d", 479), repeated("d", 121)}},
        {"neighbours of 300 characters are not joined",
         sentence300 + " " + sentence300,
         {sentence300, sentence300}},
        {"windows count emoji as characters",
         repeated("\U0001F600", 500),
         {repeated("\U0001F600", 480), repeated("\U0001F600", 20)}},
        {"a joined emoji sequence is one character",
         repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 481),
         {repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 480),
          "\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
        {"ranges after characters outside the basic plane",
         "Caf\u00e9 \U0001F600 time.\n\U0001D11E music here.\nEnd.",
         {"Caf\u00e9 \U0001F600 time.", "Caf\u00e9 \U0001F600 time.\n\U0001D11E music here.",
          "\U0001D11E music here.", "\U0001D11E music here.\nEnd.", "End."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(cut(c.text)), c.passages);
    }
}

TEST(PassageCutting, SentencesEndingInsideACharacterKeepTheirPlaces) {
    // Sentence breaking gives a prepended mark after a sentence's end to the sentence before, while the mark
    // begins the next character: the sentence ends where that character begins.
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(texts(cut("Hi!\u0600x")), (std::vector<std::string>{"Hi!", "Hi!\u0600x", "\u0600x"}));
    EXPECT_EQ(utf16Ranges(cut("Hi!\u0600x")), (Ranges{{0, 3}, {0, 5}, {3, 2}}));
    EXPECT_EQ(texts(cut("Ab cd!\u0600Ef gh. Ij kl.")),
              (std::vector<std::string>{"Ab cd!", "Ab cd!\u0600Ef gh.", "\u0600Ef gh.", "\u0600Ef gh. Ij kl.",
                                        "Ij kl."}));
    EXPECT_EQ(texts(cut("\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F\u0600\u0661\u0660\u0660 "
                        "\u062F\u064A\u0646\u0627\u0631. \u0634\u0643\u0631\u0627 "
                        "\u062C\u0632\u064A\u0644\u0627.")),
              (std::vector<std::string>{
                  "\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F",
                  "\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F\u0600\u0661\u0660\u0660 "
                  "\u062F\u064A\u0646\u0627\u0631.",
                  "\u0600\u0661\u0660\u0660 \u062F\u064A\u0646\u0627\u0631.",
                  "\u0600\u0661\u0660\u0660 \u062F\u064A\u0646\u0627\u0631. \u0634\u0643\u0631\u0627 "
                  "\u062C\u0632\u064A\u0644\u0627.",
                  "\u0634\u0643\u0631\u0627 \u062C\u0632\u064A\u0644\u0627.",
              }));
    // Every prepended mark, after a sentence's end and after a window cut by length: the places read back
    // (cut checks that) and come in order.
    for (const char32_t mark :
         {0x600, 0x601, 0x602, 0x603, 0x604, 0x605, 0x6DD, 0x70F, 0x890, 0x891, 0x8E2, 0x110BD, 0x110CD}) {
        std::string encoded;
        utf8::append(encoded, mark);
        SCOPED_TRACE(static_cast<std::uint32_t>(mark));
        const Ranges ranges =
            utf16Ranges(cut("Hi!" + encoded + "x " + repeated("y", 479) + encoded + "z. End."));
        EXPECT_EQ(ranges.size(), 7u);
        EXPECT_TRUE(std::is_sorted(ranges.begin(), ranges.end()));
    }
}

TEST(PassageCutting, TrimsWholeCharacters) {
    // A space that carries a mark goes with it; a prepended mark that takes in the space after it stays.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {" \u0301", {}},
        {" \u0301abc", {"abc"}},
        {"abc \u0301", {"abc"}},
        {"abc\u0601 ", {"abc\u0601 "}},
        {"Top \u0301\nBottom.", {"Top", "Top \u0301\nBottom.", "Bottom."}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(texts(cut(text)), expected) << text;
}

TEST(PassageCutting, SourcesCountUTF16Units) {
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(utf16Ranges(cut("One fish.\nTwo fish.\nRed fish.")),
              (Ranges{{0, 9}, {0, 19}, {10, 9}, {10, 19}, {20, 9}}));
    EXPECT_EQ(utf16Ranges(cut("Line one.\r\n  Line two.")), (Ranges{{0, 9}, {0, 22}, {13, 9}}));
    // 480 characters of two units each, then 20 more.
    EXPECT_EQ(utf16Ranges(cut(repeated("\U0001F600", 500))), (Ranges{{0, 960}, {960, 40}}));
}

TEST(PassageCutting, CopiesTheMessageIntoEverySource) {
    const MessageReference message{9, "GUID-9", 4, std::nullopt, std::nullopt};
    const auto found = cut("See you at six. Bring the map.", message);
    EXPECT_EQ(found.size(), 3u);
}

// Lines of 11 characters each, one piece per line, told apart by their number.
std::vector<std::string> numberedLines(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("word" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-word");
    }
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i <= to; ++i) text += (i == from ? "" : "\n") + lines[i];
    return text;
}

// Piece 0, join 0+1, piece 1, ... for the kept lines, each join spanning the lines between its two pieces.
std::vector<std::string> piecesAndJoins(const std::vector<std::string>& lines,
                                        const std::vector<std::size_t>& kept) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        expected.push_back(lines[kept[i]]);
        if (i + 1 < kept.size()) expected.push_back(joinedLines(lines, kept[i], kept[i + 1]));
    }
    return expected;
}

TEST(PassageCutting, KeepsTwentyFourPiecesOrAllOfFewer) {
    const auto lines24 = numberedLines(24);
    std::vector<std::size_t> all(24);
    for (std::size_t i = 0; i < 24; ++i) all[i] = i;
    const auto kept24 = cut(joinedLines(lines24, 0, 23));
    EXPECT_EQ(kept24.size(), 47u);
    EXPECT_EQ(texts(kept24), piecesAndJoins(lines24, all));

    // With 25 equal lines, lines 11 and 12 lie at the same distance from the target of bucket 11: the earlier
    // stays, and the join of 11 and 13 takes line 12 in.
    const auto lines25 = numberedLines(25);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < 25; ++i) {
        if (i != 12) kept.push_back(i);
    }
    EXPECT_EQ(texts(cut(joinedLines(lines25, 0, 24))), piecesAndJoins(lines25, kept));
}

TEST(PassageCutting, SpreadsTheKeptPiecesOverALongText) {
    // 100 lines of 12 UTF-16 units with their line feeds: the bucket targets lie every 1199 / 23 units, and
    // each keeps the line whose midpoint is nearest, from the first line to the last.
    const auto lines = numberedLines(100);
    const std::vector<std::size_t> kept{0,  4,  8,  13, 17, 21, 26, 30, 34, 39, 43, 47,
                                        52, 56, 60, 65, 69, 73, 78, 82, 86, 91, 95, 99};
    EXPECT_EQ(texts(cut(joinedLines(lines, 0, 99))), piecesAndJoins(lines, kept));
}

std::vector<Passage> numbered(std::size_t count) {
    std::vector<Passage> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({fixtureItem(), fixtureUnit(), std::to_string(i), {}});
    return list;
}

TEST(PassageSpreadOrder, TakesFirstLastThenMiddlesBreadthFirst) {
    const std::pair<std::size_t, std::vector<std::string>> cases[] = {
        {0, {}},
        {1, {"0"}},
        {2, {"0", "1"}},
        {3, {"0", "2", "1"}},
        {5, {"0", "4", "2", "1", "3"}},
        {7, {"0", "6", "3", "2", "5", "1", "4"}},
        {10, {"0", "9", "5", "3", "7", "2", "4", "6", "8", "1"}},
    };
    for (const auto& [count, order] : cases) {
        EXPECT_EQ(texts(spreadOrder(numbered(count))), order) << count << " passages";
    }
}

}  // namespace
}  // namespace nimbret
