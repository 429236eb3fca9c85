#include "platform/text/UTF16.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbret {
namespace {

TEST(UTF16, LengthsCountSurrogatePairsAsTwo) {
    struct Case {
        std::string text;
        std::size_t units;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\u00e9", 1},                      // two bytes, one unit
        {"\u20ac", 1},                      // three bytes, one unit
        {"\U0001F600", 2},                  // four bytes, a surrogate pair
        {"\U0001F468\u200D\U0001F469", 5},  // pair, joiner, pair
        {"\U0001F1EB\U0001F1F7", 4},        // a flag is two pairs
        {"a\xF0\x9F\x98", 2},               // truncated emoji: one U+FFFD
        {"\xED\xA0\x80", 3},                // an encoded surrogate: three U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(UTF16, RangesOfNonBMPTextAndTheWayBack) {
    // "a😀b€c": a(0) 😀(1-4) b(5) €(6-8) c(9); UTF-16: a0 😀1,2 b3 €4 c5
    const std::string text = "a\U0001F600b\u20acc";
    struct Case {
        TextRange bytes;
        UTF16Range units;
    };
    const Case cases[] = {
        {{0, 1}, {0, 1}}, {{1, 5}, {1, 2}},  {{5, 6}, {3, 1}},
        {{6, 9}, {4, 1}}, {{1, 10}, {1, 5}}, {{10, 10}, {6, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16Range(text, c.bytes), c.units) << c.bytes.begin << ".." << c.bytes.end;
        EXPECT_EQ(byteRangeOfUTF16(text, c.units), c.bytes) << c.units.location << "+" << c.units.length;
    }
    // An offset between the two halves of a pair falls back to the start of its scalar.
    EXPECT_EQ(byteOffsetOfUTF16(text, 2), 1u);
    EXPECT_EQ(byteOffsetOfUTF16(text, 99), text.size());
}

TEST(UTF16, GapsAddUpToTheWholeLength) {
    const std::string text = "\U0001F44D ok \u00e9t\u00e9 \U0001F1EB\U0001F1F7";
    ASSERT_EQ(text.size(), 22u);
    std::size_t sum = 0, previous = 0;
    for (std::size_t cut : {4, 8, 13, 14, 22}) {
        sum += utf16Length(std::string_view(text).substr(previous, cut - previous));
        previous = cut;
    }
    EXPECT_EQ(sum, utf16Length(text));
    EXPECT_EQ(sum, 2u + 4 + 4 + 4);
}

}  // namespace
}  // namespace nimbret
