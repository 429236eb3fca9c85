/*
 * Checks the two text helpers on UTF-8 input: cleaning, which drops embedded-object marks and
 * yields nothing for blank text, and plain trimming.
 */
#include "messages/MessageText.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

// U+FFFC in UTF-8, the character that holds an attachment's place in text.
constexpr const char* objectReplacement = "\xEF\xBF\xBC";

TEST(MessageText, CleaningRemovesObjectsAndTrims) {
    struct Case {
        std::string text;
        std::optional<std::string> cleaned;
    } cases[] = {
        {"", std::nullopt},
        {std::string(objectReplacement) + objectReplacement, std::nullopt},
        {" \n\t \r\n", std::nullopt},
        {std::string("  hi ") + objectReplacement + "\n", "hi"},
        {std::string("h") + objectReplacement + "i", "hi"},
        {" one  two\nthree \n", "one  two\nthree"},
        // U+00A0, U+2003, U+3000, U+2028, U+2029, U+0085 and U+000B are trimmed too.
        {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80word\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\x0B", "word"},
        // U+200B (a format character, not a separator) is kept.
        {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},
        {"a\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanedMessageText(c.text), c.cleaned) << c.text;
    }
}

// Unlike cleaning, trimming does not replace an invalid byte with U+FFFD, and blank input gives an
// empty string.
TEST(MessageText, TrimmingKeepsInvalidBytesAsText) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines("  \xFF  "), "\xFF");
    // U+2000 and U+200A, both ends of a run of Unicode spaces.
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xE2\x80\x80 x \xE2\x80\x8A"), "x");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("   "), "");
}

}  // namespace
}  // namespace nimbret
