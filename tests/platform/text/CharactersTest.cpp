/*
 * Checks the functions that measure, cut, trim and split UTF-8 text by user-perceived characters,
 * so that a letter with its accents, a flag, an emoji sequence or CRLF counts as one. A table of
 * texts with known counts drives one parameterized test, which compares the count, the list of
 * boundaries, the backward walk and the conversions between byte offset and character index with
 * each other. The remaining tests cover the operations built on such characters, with byte offsets
 * written out by hand.
 */
#include "platform/text/Characters.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/UTF8.h"

namespace nimbret {
namespace {

// The name becomes part of the test's name after its other characters are replaced, so it must
// stay unique among the rows even then.
struct MeasureCase {
    const char* name;
    std::string text;
    std::size_t characters;
};

const MeasureCase measureCases[] = {
    {"empty", "", 0},
    {"ascii", "hello", 5},
    {"crlf is one character", "a\r\nb", 3},
    {"cr and lf apart", "a\n\rb", 4},
    {"combining acute", "e\u0301te\u0301", 3},
    {"several combining marks", "a\u0301\u0302\u0323b", 2},
    {"emoji zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", 2},
    {"skin tone modifier", "\U0001F44D\U0001F3FD", 1},
    {"flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
    {"hangul jamo syllable", "\u1100\u1161\u11A8", 1},
    {"lone continuation byte", "a\x80z", 3},
    {"truncated sequence then ascii", "\xE2\x82z", 2},
    {"overlong form", "\xC0\xAF", 2},
    {"mark after crlf stands alone", "\r\n\u0301", 2},
};

class CharacterMeasures : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(CharacterMeasures, CountMatchesBoundariesAndRepairedText) {
    const MeasureCase& c = GetParam();
    EXPECT_EQ(characterCount(c.text), c.characters);
    const auto boundaries = characterBoundaries(c.text);
    // A text of n characters has n + 1 boundaries, so the empty text has the single boundary 0.
    // The check is an ASSERT because the loops below index the list up to c.characters.
    ASSERT_EQ(boundaries.size(), c.characters + 1);
    EXPECT_EQ(boundaries.front(), 0u);
    EXPECT_EQ(boundaries.back(), c.text.size());
    // Ill-formed bytes read as U+FFFD, so the repaired text has as many characters.
    EXPECT_EQ(characterCount(utf8::repaired(c.text)), c.characters);

    // Walking backwards finds the same boundaries as walking forwards.
    CharacterIterator characters(c.text);
    // The walk starts at the end of the text, which is the last boundary, and each step must land
    // on the one before it.
    std::size_t offset = c.text.size();
    for (std::size_t i = c.characters; i > 0; --i) {
        offset = characters.previous(offset);
        EXPECT_EQ(offset, boundaries[i - 1]) << "character " << i - 1;
    }
    for (std::size_t i = 0; i < c.characters; ++i) {
        EXPECT_EQ(byteOffsetOfCharacter(c.text, i), boundaries[i]);
        EXPECT_EQ(characterIndexOfByte(c.text, boundaries[i]), i);
        // The last byte of a character still maps to that character: in "a\r\nb" the boundaries
        // are 0, 1, 3 and 4, so byte 2, the line feed, gives index 1 like the carriage return at
        // byte 1.
        EXPECT_EQ(characterIndexOfByte(c.text, boundaries[i + 1] - 1), i);
        EXPECT_TRUE(characters.isBoundary(boundaries[i]));
    }
    // The offset just past the text is accepted too and gives the number of characters.
    EXPECT_EQ(characterIndexOfByte(c.text, c.text.size()), c.characters);
}

// GoogleTest does not allow spaces in the names of parameterized tests, so "crlf is one character"
// becomes "crlf_is_one_character".
INSTANTIATE_TEST_SUITE_P(Texts, CharacterMeasures, ::testing::ValuesIn(measureCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(CharacterMeasures, PrefixAndSuffixKeepClustersWhole) {
    const std::string text = "a\r\n\U0001F1EB\U0001F1F7e\u0301z";  // a, CRLF, flag, é, z
    EXPECT_EQ(characterPrefix(text, 0), "");
    EXPECT_EQ(characterPrefix(text, 2), "a\r\n");
    EXPECT_EQ(characterPrefix(text, 3), "a\r\n\U0001F1EB\U0001F1F7");
    // Asking for more characters than there are gives the whole text.
    EXPECT_EQ(characterPrefix(text, 99), text);
    EXPECT_EQ(characterSuffix(text, 2), "e\u0301z");
    EXPECT_EQ(characterSuffix(text, 4), "\r\n\U0001F1EB\U0001F1F7e\u0301z");
    EXPECT_EQ(characterSuffix(text, 99), text);
    EXPECT_EQ(characterSuffix("", 3), "");
}

TEST(CharacterMeasures, OffsetByCharactersClampsAtBothEnds) {
    const std::string text = "x\U0001F44D\U0001F3FDy";
    // The "x" takes one byte, and the thumb with its skin tone is one character made of two
    // scalars of four bytes each.
    EXPECT_EQ(offsetByCharacters(text, 0, 2), 1u + 8u);
    EXPECT_EQ(offsetByCharacters(text, 0, 10), text.size());
    // Going back from offset 10, the first step passes "y" to offset 9 and the second passes the
    // whole emoji to offset 1.
    EXPECT_EQ(offsetByCharacters(text, text.size(), -2), 1u);
    EXPECT_EQ(offsetByCharacters(text, 1, -5), 0u);
}

TEST(CharacterMeasures, InnerBytesOfAClusterAreNoBoundaries) {
    const std::string text = "ae\u0301\r\n";
    CharacterIterator characters(text);
    EXPECT_FALSE(characters.isBoundary(2));  // between e and the acute
    EXPECT_FALSE(characters.isBoundary(3));  // inside the acute's bytes
    EXPECT_FALSE(characters.isBoundary(5));  // between CR and LF
    EXPECT_TRUE(characters.isBoundary(4));
}

TEST(CharacterMeasures, PreviousFromInsideAClusterGivesItsStart) {
    // By bytes: "a" is at 0, "e" at 1, the accent at 2 and 3, CR at 4, LF at 5, U+0600 at 6 and 7,
    // and "x" at 8. Offset 8 therefore lies inside the last character, which starts at 6.
    const std::string text = "ae\u0301\r\n\u0600x";  // a, e + acute, CRLF, U+0600 prepended to x
    CharacterIterator characters(text);
    EXPECT_EQ(characters.previous(2), 1u);
    EXPECT_EQ(characters.previous(3), 1u);
    EXPECT_EQ(characters.previous(5), 4u);
    EXPECT_EQ(characters.previous(8), 6u);
    EXPECT_EQ(characters.previous(9), 6u);
}

TEST(CharacterMeasures, TrimmedCharactersTakesOffWholeCharacters) {
    // A space that carries an accent is taken off together with the accent, whereas trimmedEnd
    // works by scalars and stops at the mark.
    const std::pair<std::string, std::string> spaces[] = {
        {" \u0301", ""},
        {" \u0301abc", "abc"},
        {"abc \u0301", "abc"},
        {"\r\n\u2028 x\u00A0\u0308", "x"},
        // U+0601 begins a character that takes in the space after it.
        {"abc\u0601 ", "abc\u0601 "},
        {"\u0601 abc", "\u0601 abc"},
        {"", ""},
    };
    for (const auto& [text, kept] : spaces)
        EXPECT_EQ(trimmedCharacters(text, CharacterClass::whitespacesAndNewlines), kept) << text;
    EXPECT_EQ(trimmedCharacters("!\u0301a.b?", CharacterClass::punctuation), "a.b");
}

TEST(CharacterMeasures, SplitAtCharacterComparesWholeCharacters) {
    using Pieces = std::vector<std::string_view>;
    // Adjacent separators leave an empty piece between them, and an empty text still gives one
    // empty piece.
    EXPECT_EQ(splitAtCharacter("a,,b", ","), (Pieces{"a", "", "b"}));
    EXPECT_EQ(splitAtCharacter("", ","), (Pieces{""}));
    // CRLF is one character and differs from a lone line feed, so only the bare line feed splits
    // here.
    EXPECT_EQ(splitAtCharacter("one\r\ntwo\nthree", "\n"), (Pieces{"one\r\ntwo", "three"}));
    // An "e" that carries an accent is another character than "e".
    EXPECT_EQ(splitAtCharacter("be\u0301e", "e"), (Pieces{"be\u0301", ""}));
    EXPECT_EQ(splitAtCharacter("a\r\nb", "\r\n"), (Pieces{"a", "b"}));
}

TEST(CharacterMeasures, ForEachCharacterVisitsEveryCluster) {
    std::vector<std::string> seen;
    forEachCharacter("o\u0308k\r\n", [&](std::string_view character) { seen.emplace_back(character); });
    EXPECT_EQ(seen, (std::vector<std::string>{"o\u0308", "k", "\r\n"}));
}

TEST(CharacterMeasures, LongMixedTextCountsLikeItsParts) {
    std::string part = "Caf\u00e9 \U0001F468\u200D\U0001F469\u200D\U0001F467 na\u0308ive\r\n";
    const std::size_t perPart = characterCount(part);
    // The terms are "Café", a space, the family emoji, a space, "naïve" with a decomposed accent,
    // and CRLF: 13 characters in all.
    EXPECT_EQ(perPart, 4u + 1 + 1 + 1 + 5 + 1);
    std::string text;
    for (int i = 0; i < 500; ++i) text += part;
    // The counts simply multiply because each part ends in CRLF, after which a new character
    // always begins, so nothing joins across two parts.
    EXPECT_EQ(characterCount(text), perPart * 500);
}

}  // namespace
}  // namespace nimbret
