#include "platform/text/CaseMapping.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "platform/text/Regex.h"
#include "platform/text/UTF8.h"

namespace nimbret {
namespace {

TEST(CaseMapping, FullMappingsIndependentOfLocale) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        {"Stra\u00dfe", "stra\u00dfe", "STRASSE"},
        {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},  // not the Turkish dotless mapping
        {"ODYSSEUS \u039f\u0394\u039f\u03a3", "odysseus \u03bf\u03b4\u03bf\u03c2",
         "ODYSSEUS \u039f\u0394\u039f\u03a3"},
        {"\u00c9T\u00c9", "\u00e9t\u00e9", "\u00c9T\u00c9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
    }
}

// What ICU makes of a whole text, which the mappings must give however the text mixes ASCII with the rest.
std::string icuLowercased(const std::string& text) {
    const std::string valid = utf8::repaired(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                              nullptr, status);
    EXPECT_TRUE(U_SUCCESS(status));
    return out;
}

TEST(CaseMapping, MixedTextsMapAsWholes) {
    const std::string texts[] = {
        "Bart\u00d3K and CAF\u00c9 near \u00c5RHUS, then Stra\u00dfe",
        "A\u03a3 B",                  // a capital sigma after an ASCII letter ends a word: final sigma
        "\u03a3A and \u039f\u03a3.",  // neither final nor alone
        "\u0130I\u0307X \u1E9E",  // dotted capital I, a combining dot after an ASCII capital, capital sharp s
        "E\u0301COLE \u00c9COLE",  // a combining accent after an ASCII capital
        "A\xFF\xC3"
        "B\xE2\x82"
        "C\xCE",  // ill-formed bytes between ASCII ones, and at the end
        "\u00c9",
        "\u00c9A",
        "A\u00c9",
        "\U0001D400 \U00010400Z",
    };
    for (const std::string& text : texts) EXPECT_EQ(lowercased(text), icuLowercased(text)) << text;
    // Every mix of such pieces.
    const char* pieces[] = {"A",      "b",    " ",        ".",      "\u03a3", "\u03bf",     "\u00c9",
                            "\u0301", "\xFF", "\xE2\x82", "\u0130", "\u1E9E", "\U00010400", "'"};
    std::mt19937 random(7);
    for (int n = 0; n < 2000; ++n) {
        std::string text;
        for (std::size_t i = 0, count = 1 + random() % 8; i < count; ++i)
            text += pieces[random() % std::size(pieces)];
        EXPECT_EQ(lowercased(text), icuLowercased(text)) << text;
    }
}

TEST(CaseMapping, IllFormedBytesReadAsReplacementCharacter) {
    EXPECT_EQ(lowercased("A\xFF\u00c9"), "a\uFFFD\u00e9");
    EXPECT_EQ(uppercased("a\xE2\x82"
                         "b"),
              "A\uFFFD"
              "B");
}

TEST(CaseMapping, CaseInsensitiveComparison) {
    EXPECT_TRUE(caseInsensitiveEqual("Ada@Example.com", "ada@example.COM"));
    EXPECT_TRUE(caseInsensitiveEqual("STRASSE", "stra\u00dfe"));
    EXPECT_TRUE(caseInsensitiveEqual("Caf\u00c9", "cafe\u0301"));  // composed and decomposed
    EXPECT_FALSE(caseInsensitiveEqual("Ada", "Adam"));
    EXPECT_TRUE(caseInsensitiveCompare("apple", "Banana") < 0);
    EXPECT_TRUE(caseInsensitiveCompare("Zebra", "apple") > 0);
}

TEST(CaseMapping, FindingIgnoringCase) {
    struct Case {
        std::string text;
        std::string term;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {"The Kestrel flies", "kestrel", 4},
        {"the kestrel", "KESTREL", 4},
        {"kestrel", "kestrel", 0},
        {"a kestrel and a Kestrel", "Kestrel", 2},
        {"kestre", "kestrel", std::nullopt},
        {"kestrel", "", std::nullopt},
        {"", "a", std::nullopt},
        // Scalars that do not fold to ASCII, and ill-formed bytes, are passed over.
        {"\u201cCaf\u00e9\u201d \xFF KESTREL", "kestrel", 14},
        {"caf\u00e9 CAF\u00c9", "caf\u00e9", 0},
        {"CAF\u00c9", "caf\u00e9", 0},
        {"\xE2\x82"
         "ab",
         "AB", 2},
        // Full case folding: these fold to ASCII letters.
        {"the \u212Aestrel", "kestrel", 4},
        {"Stra\u00dfe", "STRASSE", 0},
        {"Stra\u00dfe", "sse", 4},
        {"\u017Fome", "some", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findIgnoringCase(c.text, c.term), c.found) << c.text << " / " << c.term;
        // What the regular expression of the term finds.
        if (c.term.empty()) continue;
        const auto match =
            Regex(Regex::escaped(c.term), RegexOptions{.caseInsensitive = true}).firstMatch(c.text);
        EXPECT_EQ(match ? std::optional(match->range.begin) : std::nullopt, c.found) << c.text;
    }
}

TEST(CaseMapping, NoScalarThatFoldsBeyondASCIIMatchesAnASCIITerm) {
    // The scalars above ASCII whose full folding holds no ASCII character, between separators: every one,
    // and those that change when folded. No case-insensitive regular expression of an ASCII term finds a
    // match reaching into one of them, so comparing bytes finds what the expression finds.
    constexpr char separator = '\x01';
    std::string every;
    std::string changing;
    for (char32_t scalar = 0x80; scalar <= 0x10FFFF; ++scalar) {
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        std::string one;
        utf8::append(one, scalar);
        const std::string folded = caseFolded(one);
        if (std::any_of(folded.begin(), folded.end(),
                        [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
            continue;
        every += one + separator;
        if (folded != one) changing += one + separator;
    }
    const RegexOptions ignoringCase{.caseInsensitive = true};
    // A single character of a term matches by simple folding.
    EXPECT_FALSE(Regex("[\\x{20}-\\x{7E}]", ignoringCase).hasMatch(every));
    // Longer terms match the full folding of the text, which differs from the scalar only for those that
    // change.
    for (char c = 0x20; c < 0x7F; ++c) {
        for (const std::string& term :
             {std::string(1, c), std::string{separator, c}, std::string{c, separator}}) {
            EXPECT_FALSE(Regex(Regex::escaped(term), ignoringCase).hasMatch(changing)) << term;
            EXPECT_EQ(findIgnoringCase(changing, term), std::nullopt) << term;
        }
    }
    EXPECT_EQ(findIgnoringCase(every, "a"), std::nullopt);
}

}  // namespace
}  // namespace nimbret
