/*
 * Checks which Unicode scalars belong to each character class, and how the text functions built on
 * those classes test a first character, trim the ends and collapse runs to one space. The first
 * test asks about single scalars; the later ones pass UTF-8 text, some of it ill-formed, together
 * with a class. The last test holds the collapsing of white space to the result of the regular
 * expression \s+, so a change to either definition of white space must be made in both.
 */
#include "platform/text/CharacterClass.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/Regex.h"
#include "platform/text/UTF8.h"

namespace nimbret {
namespace {

TEST(CharacterClass, ScalarsByClass) {
    using C = CharacterClass;
    struct Case {
        char32_t scalar;
        C characterClass;
        bool member;
    };
    // Rows with the same scalar show where two classes part: a line feed is in
    // whitespacesAndNewlines but not in spacesAndTabs, U+00BD is numeric but no decimal digit, and
    // the combining mark U+0301 counts as alphanumeric but not as a letter.
    const Case cases[] = {
        {U' ', C::spacesAndTabs, true},
        {U'\t', C::spacesAndTabs, true},
        {0x00A0, C::spacesAndTabs, true},
        {0x3000, C::spacesAndTabs, true},
        {U'\n', C::spacesAndTabs, false},
        {0x2028, C::spacesAndTabs, false},
        {U'\n', C::whitespacesAndNewlines, true},
        {0x0B, C::whitespacesAndNewlines, true},
        {0x85, C::whitespacesAndNewlines, true},
        {0x2029, C::whitespacesAndNewlines, true},
        {0x200B, C::whitespacesAndNewlines, false},
        {U'\r', C::newlines, true},
        {0x2028, C::newlines, true},
        {U' ', C::newlines, false},
        {U'\t', C::newlines, false},
        {0x1680, C::whiteSpace, true},
        {0x85, C::whiteSpace, true},
        {U'a', C::whiteSpace, false},
        {U'.', C::punctuation, true},
        {U'-', C::punctuation, true},
        {0x2019, C::punctuation, true},
        {0x00BF, C::punctuation, true},
        {U'$', C::punctuation, false},
        {U'+', C::punctuation, false},
        {U'\u00e9', C::letters, true},
        {0x05D0, C::letters, true},
        {0x0301, C::letters, false},
        {U'1', C::letters, false},
        {U'7', C::numeric, true},
        {0x00BD, C::numeric, true},
        {0x2163, C::numeric, true},
        {0x0663, C::numeric, true},
        {0x00BD, C::decimalDigits, false},
        {0x0663, C::decimalDigits, true},
        {0x0301, C::alphanumerics, true},
        {U'_', C::alphanumerics, false},
        {0x00B2, C::alphanumerics, true},
        {U'A', C::uppercase, true},
        {0x00C9, C::uppercase, true},
        {U'a', C::uppercase, false},
        {U'1', C::uppercase, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInClass(c.scalar, c.characterClass), c.member)
            << std::hex << static_cast<unsigned>(c.scalar) << " class " << static_cast<int>(c.characterClass);
    }
}

TEST(CharacterClass, CharactersTakeTheirFirstScalar) {
    // Only the first scalar decides: "e" followed by a combining accent starts with a letter,
    // while the same two scalars in reverse start with a mark, which is no letter.
    EXPECT_TRUE(startsWithClass("e\u0301", CharacterClass::letters));
    EXPECT_FALSE(startsWithClass("\u0301e", CharacterClass::letters));
    // An empty text has no first scalar, so the answer is false for it and not an error.
    EXPECT_FALSE(startsWithClass("", CharacterClass::letters));
    EXPECT_FALSE(startsWithClass("\xFF", CharacterClass::punctuation));
    EXPECT_TRUE(startsWithClass("\r\n", CharacterClass::newlines));
}

TEST(CharacterClass, TrimmingRemovesOnlyTheEnds) {
    using C = CharacterClass;
    // The no-break space at the end goes with the plain ones, but the space between "a" and "b"
    // stays because letters enclose it.
    EXPECT_EQ(trimmed("  \t a b \u00a0 ", C::spacesAndTabs), "a b");
    // The line breaks at the ends are not in the class, so they stop the trimming at once and
    // shield the spaces behind them.
    EXPECT_EQ(trimmed("\n a \r\n", C::spacesAndTabs), "\n a \r\n");
    EXPECT_EQ(trimmed("\r\n\u2029 a\nb \u0085", C::whitespacesAndNewlines), "a\nb");
    EXPECT_EQ(trimmed("\"(hello)!\"", C::punctuation), "hello");
    EXPECT_EQ(trimmed("   ", C::spacesAndTabs), "");
    EXPECT_EQ(trimmed("", C::spacesAndTabs), "");
    EXPECT_EQ(trimmedStart("  a  ", C::spacesAndTabs), "a  ");
    EXPECT_EQ(trimmedEnd("  a  ", C::spacesAndTabs), "  a");
    // A combining mark on a trailing space is no space: trimming stops there.
    EXPECT_EQ(trimmedEnd("a \u0301", C::spacesAndTabs), "a \u0301");
    // Ill-formed bytes are in no class.
    EXPECT_EQ(trimmed(" \xFF ", C::spacesAndTabs), "\xFF");
}

TEST(CharacterClass, CollapsingReplacesEachRunByOneSpace) {
    using C = CharacterClass;
    struct Case {
        std::string text;
        C characterClass;
        std::string collapsed;
    };
    const Case cases[] = {
        {"", C::whiteSpace, ""},
        {"a", C::whiteSpace, "a"},
        {"  a\t\tb\n\n\nc \r\n ", C::whiteSpace, " a b c "},
        {"a\u00a0\u2003\u3000b\u2028c\u0085d\ve", C::whiteSpace, "a b c d e"},
        // Ill-formed bytes are kept as they are and end a run.
        {"a \xFF \xE2\x82 b", C::whiteSpace, "a \xFF \xE2\x82 b"},
        {"\u00e9\u0301 \u00e9", C::whiteSpace, "\u00e9\u0301 \u00e9"},
        {"a\nb \tc", C::newlines, "a b \tc"},
        {"a--b", C::punctuation, "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collapsed(c.text, c.characterClass), c.collapsed)
            << c.text << " class " << static_cast<int>(c.characterClass);
    }
}

TEST(CharacterClass, CollapsingWhiteSpaceAgreesWithTheRegularExpression) {
    // Every scalar alone and doubled between letters, then a few ill-formed bytes, in one text.
    std::string text;
    for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
        // Surrogates are not Unicode scalars and have no well-formed UTF-8 encoding.
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        // The letters keep neighbouring scalars apart, so a run never spans two loop steps. For a
        // space the step adds "x y" and two spaces, which must collapse to "x y" and one space.
        text += 'x';
        utf8::append(text, scalar);
        text += 'y';
        utf8::append(text, scalar);
        utf8::append(text, scalar);
    }
    // The truncated sequences next to spaces, and the one that ends the text, check that both
    // sides agree on where a run stops when bytes do not decode.
    text += "x \xFF\xC0 y\xE2\x82 \xF0\x9F";
    EXPECT_EQ(collapsed(text, CharacterClass::whiteSpace), Regex("\\s+").replacingMatches(text, " "));
}

}  // namespace
}  // namespace nimbret
