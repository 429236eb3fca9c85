/*
 * Checks how text is divided into sentences, words, paragraphs and lines. Sentences and paragraphs
 * are given as ranges that take in their trailing space or terminator, words leave out what lies
 * between them, and lines are views without their line ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text/Lines.h"
#include "platform/text/Paragraphs.h"
#include "platform/text/Sentences.h"
#include "platform/text/Words.h"

namespace nimbret {
namespace {

std::vector<std::string> pieces(std::string_view text, const std::vector<TextRange>& ranges) {
    std::vector<std::string> out;
    for (const TextRange& range : ranges) out.emplace_back(range.of(text));
    return out;
}

using Strings = std::vector<std::string>;

TEST(Sentences, SplitAtSentenceEndsAndCoverTheText) {
    const std::string text = "Where is the key? Mr. Smith has it. Call him!\nThanks";
    EXPECT_EQ(pieces(text, sentenceRanges(text)),
              (Strings{"Where is the key? ", "Mr. Smith has it. ", "Call him!\n", "Thanks"}));
    EXPECT_TRUE(sentenceRanges("").empty());
    EXPECT_EQ(pieces("no end mark", sentenceRanges("no end mark")), (Strings{"no end mark"}));
    const std::string emoji = "\U0001F600 Done. Next\u2026 \u00bfQu\u00e9?";
    std::size_t covered = 0;
    for (const TextRange& range : sentenceRanges(emoji)) {
        // Each range must begin where the one before it ended, so the sentences leave no gap and
        // do not overlap.
        EXPECT_EQ(range.begin, covered);
        covered = range.end;
    }
    EXPECT_EQ(covered, emoji.size());
}

TEST(Words, WordsWithoutSpacesAndPunctuation) {
    const std::string text = "Don't e-mail Ada Lovelace, at 3.14 o'clock \u2014 caf\u00e9s! \U0001F600";
    // An apostrophe or decimal point inside a word keeps it whole, while the hyphen splits
    // "e-mail" in two. The dash and the emoji yield no word.
    EXPECT_EQ(pieces(text, wordRanges(text)),
              (Strings{"Don't", "e", "mail", "Ada", "Lovelace", "at", "3.14", "o'clock", "caf\u00e9s"}));
    EXPECT_TRUE(wordRanges("  ,.;  ").empty());
}

TEST(Paragraphs, EveryTerminatorEndsAParagraph) {
    const std::string text = "one\ntwo\rthree\r\nfour\u2028five\u2029six\u0085\nseven\n";
    std::vector<std::string> contents, enclosing;
    for (const Paragraph& paragraph : paragraphs(text)) {
        contents.emplace_back(paragraph.contents.of(text));
        enclosing.emplace_back(paragraph.enclosing.of(text));
    }
    // U+0085 and the line feed after it are two terminators, so an empty paragraph lies between
    // them. The final line feed closes "seven" and opens no further paragraph.
    EXPECT_EQ(contents, (Strings{"one", "two", "three", "four", "five", "six", "", "seven"}));
    EXPECT_EQ(enclosing, (Strings{"one\n", "two\r", "three\r\n", "four\u2028", "five\u2029", "six\u0085",
                                  "\n", "seven\n"}));
    EXPECT_TRUE(paragraphs("").empty());
    EXPECT_EQ(paragraphs("last").size(), 1u);
    EXPECT_EQ(paragraphs("\n\n").size(), 2u);
}

TEST(Lines, NewlineCharactersSplitAndCRLFIsOne) {
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(lines("a\n\nb"), (Views{"a", "", "b"}));
    // The literals are broken off after \x0B and \x0C because the "d" and "e" that follow would be
    // read as further hex digits.
    EXPECT_EQ(lines("a\r\nb\rc\x0B"
                    "d\x0C"
                    "e\u0085f\u2028g\u2029h"),
              (Views{"a", "b", "c", "d", "e", "f", "g", "h"}));
    // Unlike paragraphs, an empty text has one empty line, and a line end at the close of the text
    // is followed by one more.
    EXPECT_EQ(lines(""), (Views{""}));
    EXPECT_EQ(lines("end\n"), (Views{"end", ""}));
    EXPECT_EQ(lines("\n\r"), (Views{"", "", ""}));
}

}  // namespace
}  // namespace nimbret
