/*
 * Feeds sentences to the pattern-based detector and compares the kind and exact text of what it
 * finds. Most tests go through found, which turns matches into pairs of kind and text; a few look
 * at the ranges themselves. Detectors come from a factory whose result can be null, so each test
 * asserts it before use. Cases that must find nothing matter as much as the hits, because numbers
 * and words like "may" are common in plain text. The last test covers the table-driven double used
 * in place of the real detector.
 */
#include "platform/language/PatternDataDetector.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

// Cuts each match out of the text with its own range, so a wrong offset shows up as wrong text.
// The order is that of the detector and is part of the comparison.
std::vector<std::pair<DataKind, std::string>> found(const DataDetector& detector, std::string_view text) {
    std::vector<std::pair<DataKind, std::string>> out;
    for (const DataMatch& match : detector.matches(text)) out.emplace_back(match.kind, match.range.of(text));
    return out;
}

using Found = std::vector<std::pair<DataKind, std::string>>;

std::unique_ptr<PatternDataDetector> allKinds() {
    return PatternDataDetector::create({DataKind::date, DataKind::address, DataKind::phoneNumber}, "US");
}

TEST(PatternDataDetector, FindsEachKindInASentenceWithItsRange) {
    const auto detector = allKinds();
    ASSERT_TRUE(detector);
    // The accented letter and the emoji take two and four bytes in UTF-8, so byte and character
    // offsets differ before the first match: "+1" starts at byte 17 but is the fourteenth
    // character. Ranges count bytes, as the comparison with find below requires.
    const std::string text =
        "Caf\u00e9 \U0001F600: call +1 (415) 555-0100 before March 3, 2025 or 3/4/2025, then come to 221 "
        "Baker "
        "Street, Springfield, IL 62701 please.";
    const auto matches = detector->matches(text);
    // Matches come in text order, not in the order the kinds were requested, where dates stood
    // first.
    EXPECT_EQ(found(*detector, text),
              (Found{{DataKind::phoneNumber, "+1 (415) 555-0100"},
                     {DataKind::date, "March 3, 2025"},
                     {DataKind::date, "3/4/2025"},
                     {DataKind::address, "221 Baker Street, Springfield, IL 62701"}}));
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_EQ(matches[0].range.begin, text.find("+1"));
    // The end is exclusive: it is the position of the space after the postal code.
    EXPECT_EQ(matches[3].range.end, text.find(" please"));
}

TEST(PatternDataDetector, WrittenAndNumericDates) {
    const auto detector = PatternDataDetector::create({DataKind::date});
    ASSERT_TRUE(detector);
    struct Case {
        const char* text;
        const char* date;  // "" when none
    };
    // A weekday, date and time next to each other form one match, without trailing words such as
    // "sharp". 13/25/2025 has no part order that gives a valid month, and "march" needs a day or
    // year beside it, so a bare "may" finds nothing.
    const Case cases[] = {
        {"due Tuesday, March 3 at 3:30 pm sharp", "Tuesday, March 3 at 3:30 pm"},
        {"on the 3rd of March 2025.", "3rd of March 2025"},
        {"since Jan. 12, 2024", "Jan. 12, 2024"},
        {"back in march 2020", "march 2020"},
        {"see you next Friday", "next Friday"},
        {"tomorrow at noon works", "tomorrow at noon"},
        {"stamped 2025-03-04T10:15", "2025-03-04T10:15"},
        {"on 03.04.2025 we", "03.04.2025"},
        {"meet at 10:30 in the lobby", "10:30"},
        {"it starts 7pm", "7pm"},
        {"the ratio 13/25/2025 is no date", ""},
        {"we sat down and may leave", ""},
        {"version 3.4 ships", ""},
    };
    for (const Case& c : cases) {
        const auto matches = found(*detector, c.text);
        // An empty string stands for no match, so looking at the first character is enough.
        if (*c.date) {
            EXPECT_EQ(matches, (Found{{DataKind::date, c.date}})) << c.text;
        } else {
            // The message is evaluated only when the check fails, which means the list has an
            // element and front() is valid.
            EXPECT_TRUE(matches.empty()) << c.text << " found " << matches.front().second;
        }
    }
}

TEST(PatternDataDetector, Addresses) {
    const auto detector = PatternDataDetector::create({DataKind::address});
    ASSERT_TRUE(detector);
    struct Case {
        const char* text;
        const char* address;
    };
    // A street line is enough without a city, and a unit such as "Apt 3B" belongs to the match
    // while the closing full stop does not. A number followed by a capitalised word is not enough,
    // as "12 Apples" shows.
    const Case cases[] = {
        {"Ship it to 1600 Pennsylvania Ave NW, Washington, DC 20500 today",
         "1600 Pennsylvania Ave NW, Washington, DC 20500"},
        {"I live at 42 W 5th Street, Apt 3B.", "42 W 5th Street, Apt 3B"},
        {"office: 10 Downing St", "10 Downing St"},
        {"bought 3 big roads worth", ""},
        {"I have 12 Apples", ""},
    };
    for (const Case& c : cases) {
        const auto matches = found(*detector, c.text);
        if (*c.address) {
            EXPECT_EQ(matches, (Found{{DataKind::address, c.address}})) << c.text;
        } else {
            EXPECT_TRUE(matches.empty()) << c.text << " found " << matches.front().second;
        }
    }
}

TEST(PatternDataDetector, PhoneNumbersOfTheRegionAndValidOnly) {
    // The same text is read under two regions. Each finds just the number valid in its own
    // national format, and 123 is too short for either.
    const auto us = PatternDataDetector::create({DataKind::phoneNumber}, "US");
    const auto gb = PatternDataDetector::create({DataKind::phoneNumber}, "GB");
    ASSERT_TRUE(us && gb);
    const std::string text = "ring 020 7946 0958 or (650) 253-0000, not 123";
    EXPECT_EQ(found(*us, text), (Found{{DataKind::phoneNumber, "(650) 253-0000"}}));
    EXPECT_EQ(found(*gb, text), (Found{{DataKind::phoneNumber, "020 7946 0958"}}));
    // A region the library does not know reads numbers as the default region's.
    const auto unknown = PatternDataDetector::create({DataKind::phoneNumber}, "ZZ");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(found(*unknown, text), (Found{{DataKind::phoneNumber, "(650) 253-0000"}}));
}

TEST(PatternDataDetector, OnlyTheKindsAskedForAndIllFormedTextIsSafe) {
    const auto phones = PatternDataDetector::create({DataKind::phoneNumber}, "US");
    ASSERT_TRUE(phones);
    // FF and FE can never occur in UTF-8, and the final C3 starts a sequence that is cut off. The
    // range must still fit the original bytes, and the date goes unreported because only phone
    // numbers were requested.
    const std::string text = "\xFF\xFE (650) 253-0000 on March 3, 2025 \xC3";
    const auto matches = phones->matches(text);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].range.of(text), "(650) 253-0000");
    EXPECT_TRUE(phones->matches("").empty());
}

TEST(FixedDataDetector, FindsWhatItWasGiven) {
    // The table lists the phone number first, yet results follow the text, and an entry that
    // occurs twice is reported twice.
    const FixedDataDetector detector({{"555-0100", DataKind::phoneNumber}, {"Main St", DataKind::address}});
    EXPECT_EQ(found(detector, "Main St 555-0100, Main St"), (Found{{DataKind::address, "Main St"},
                                                                   {DataKind::phoneNumber, "555-0100"},
                                                                   {DataKind::address, "Main St"}}));
}

}  // namespace
}  // namespace nimbret
