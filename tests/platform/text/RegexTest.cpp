/*
 * Checks the regular expression wrapper over UTF-8 text: its options, its look-around, the byte
 * ranges it reports, its literal replacement and escaping, and its use from several threads. A
 * pattern is compiled when a Regex is constructed, and a pattern that fails to compile gives an
 * object that can still be called but finds nothing. Matches hold ranges and not text, so a test
 * needs the searched string again to read a match or a group.
 */
#include "platform/text/Regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace nimbret {
namespace {

// Copies each match out of the text, so the result does not depend on how long the text lives.
std::vector<std::string> texts(const Regex& regex, std::string_view text) {
    std::vector<std::string> found;
    for (const Regex::Match& match : regex.allMatches(text)) found.emplace_back(match.range.of(text));
    return found;
}

TEST(Regex, LookBehindAndLookAhead) {
    const Regex address("(?<!email |e-mail |ip )\\baddress\\b");
    EXPECT_TRUE(address.hasMatch("what is your address"));
    EXPECT_FALSE(address.hasMatch("what is your e-mail address"));
    // "Wifi" is no match because no white space stands before it. For "Password" the match takes
    // in the colon and the space, but the look-ahead only peeks at the value, so the match ends
    // exactly where "hunter2" begins.
    const Regex label("(?<=\\s)(\\p{Lu}[\\p{L}\\p{N}]*)\\s*:\\s+(?=\\S)");
    const std::string line = "Wifi: home Password: hunter2";
    const auto matches = label.allMatches(line);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].group(1)->of(line), "Password");
    EXPECT_EQ(matches[0].range.end, line.find("hunter2"));
}

TEST(Regex, BrokenPatternMatchesNothing) {
    // In order: an unclosed group, an unclosed set, a repeat whose minimum exceeds its maximum, a
    // look-behind of unbounded length, and a backslash with nothing after it.
    for (const char* pattern : {"(unclosed", "[a-", "a{2,1}", "(?<=a+)b", "\\"}) {
        const Regex broken(pattern);
        EXPECT_FALSE(broken.isValid()) << pattern;
        EXPECT_FALSE(broken.hasMatch("anything (unclosed [a- aab \\"));
        EXPECT_FALSE(broken.firstMatch("abc").has_value());
        EXPECT_TRUE(broken.allMatches("abc").empty());
        // With nothing matched, the text comes back unchanged.
        EXPECT_EQ(broken.replacingMatches("abc", "x"), "abc");
    }
}

TEST(Regex, OptionsAnchorsAndInlineFlags) {
    EXPECT_TRUE(Regex("^hello$", {.caseInsensitive = true}).hasMatch("HeLLo"));
    EXPECT_FALSE(Regex("^hello$").hasMatch("HeLLo"));
    // Without multiline, ^ and $ do not match around an inner line feed, so "b" would have to be
    // the whole text.
    EXPECT_FALSE(Regex("^b$").hasMatch("a\nb\nc"));
    EXPECT_TRUE(Regex("^b$", {.multiline = true}).hasMatch("a\nb\nc"));
    EXPECT_TRUE(Regex("(?m)^b$").hasMatch("a\nb\nc"));
    // The inline "i" accepts the upper-case tag and "s" lets the dot cross the line feed, with no
    // options passed.
    EXPECT_EQ(texts(Regex("(?is)<script.*?</script>"), "x<SCRIPT>a\nb</script>y"),
              (std::vector<std::string>{"<SCRIPT>a\nb</script>"}));
    EXPECT_FALSE(Regex("a.b").hasMatch("a\nb"));
    EXPECT_TRUE(Regex("a.b", {.dotMatchesLineSeparators = true}).hasMatch("a\nb"));
}

TEST(Regex, MatchRangesAreByteOffsetsOfTheUTF8Text) {
    const std::string text = "\U0001F600 caf\u00e9 \u20ac42 na\u00efve";
    const Regex words("\\p{L}+");
    EXPECT_EQ(texts(words, text), (std::vector<std::string>{"caf\u00e9", "na\u00efve"}));
    const auto money = Regex("\u20ac(\\d+)").firstMatch(text);
    ASSERT_TRUE(money);
    // The range spans five bytes, three for the euro sign and two for the digits.
    EXPECT_EQ(money->range.of(text), "\u20ac42");
    EXPECT_EQ(money->group(1)->of(text), "42");
    // The pattern has one group, so asking for a second gives no value.
    EXPECT_FALSE(money->group(2).has_value());
    // "." is one scalar: an ill-formed byte reads as one U+FFFD.
    EXPECT_EQ(texts(Regex("a.b"),
                    "a\xFF"
                    "b a\U0001F600b"),
              (std::vector<std::string>{"a\xFF"
                                        "b",
                                        "a\U0001F600b"}));
}

TEST(Regex, FirstMatchFromAnOffsetStillSeesWhatLiesBefore) {
    const std::string text = "x1 y2 x3";
    const Regex afterX("(?<=x)\\d");
    EXPECT_EQ(afterX.firstMatch(text, 0)->range.begin, 1u);
    EXPECT_EQ(afterX.firstMatch(text, 1)->range.begin, 1u);  // the "x" before the start still counts
    // The "2" at offset 4 follows "y", so the search goes on to the "3" at offset 7.
    EXPECT_EQ(afterX.firstMatch(text, 2)->range.begin, 7u);
    // Offset 8 is the end of the text and 99 lies beyond it; both give no match.
    EXPECT_FALSE(afterX.firstMatch(text, 8).has_value());
    EXPECT_FALSE(afterX.firstMatch(text, 99).has_value());
}

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
    const auto match = Regex("(a)|(b)").firstMatch("b");
    ASSERT_TRUE(match);
    // The untaken alternative is absent, which differs from a group that matched an empty range.
    EXPECT_FALSE(match->group(1).has_value());
    EXPECT_EQ(match->group(2), (TextRange{0, 1}));
}

TEST(Regex, ReplacingMatchesIsLiteral) {
    EXPECT_EQ(Regex("[ \t]+").replacingMatches("a  \t b\tc", " "), "a b c");
    EXPECT_EQ(Regex("\n{3,}").replacingMatches("a\n\n\n\nb\n\nc", "\n\n"), "a\n\nb\n\nc");
    // "$1" and the backslash go into the result as they stand and are not read as a group
    // reference or an escape.
    EXPECT_EQ(Regex("(x)").replacingMatches("axb", "$1\\"), "a$1\\b");
    // An empty pattern matches before, between and after the two letters, which makes three
    // replacements.
    EXPECT_EQ(Regex("").replacingMatches("ab", "-"), "-a-b-");
}

TEST(Regex, EscapedMatchesTheLiteralOnly) {
    for (const char* literal :
         {"zoom.us", "a+b (c)? [d] {e} ^$ | \\ # - / & ~", "meet.google.", "caf\u00e9"}) {
        const Regex regex(Regex::escaped(literal));
        ASSERT_TRUE(regex.isValid()) << literal;
        // The brackets around the literal show that the match covers the literal and nothing more.
        const std::string text = std::string("<") + literal + ">";
        const auto match = regex.firstMatch(text);
        ASSERT_TRUE(match) << literal;
        EXPECT_EQ(match->range.of(text), literal);
    }
    EXPECT_FALSE(Regex(Regex::escaped("zoom.us")).hasMatch("zoomXus"));
}

TEST(Regex, OnePatternServesManyThreads) {
    // The threads share this one const object without a lock, so matching must not change state
    // that they have in common.
    const Regex digits("\\d+");
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) found += static_cast<int>(digits.allMatches("1 22 333").size());
        });
    }
    // The threads hold references to local variables, so they must be joined before the total is
    // read and the variables go out of scope. Each call finds 3 matches, which adds up to 2400.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(found.load(), 4 * 200 * 3);
}

}  // namespace
}  // namespace nimbret
