/*
 * Pins down how raw bytes become UTF-8 text by three routes: a strict UTF-8 decoder, one that
 * finds the encoding by byte order mark or detection, and one that is told the encoding by name.
 * Refused input gives an empty optional, which differs from the empty string, a valid text.
 * Expected texts are spelled as byte escapes, so they don't depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/documents/PlainTextDecoding.h"

namespace nimbret::documents {
namespace {

// Writes the mark and then each unit byte by byte through shifts, so the result doesn't depend on
// the host's byte order: U+00E9 becomes 00 E9 big-endian and E9 00 little-endian.
std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out.push_back(bigEndian ? high : low);
        out.push_back(bigEndian ? low : high);
    }
    return out;
}

TEST(PlainTextDecoding, StrictUTF8RefusesEveryIllFormedSequence) {
    EXPECT_EQ(decodeStrictUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(decodeStrictUTF8("\xEF\xBB\xBFmarked"), "marked");
    EXPECT_EQ(decodeStrictUTF8(""), "");
    // The explicit length keeps the NUL inside the string; without it the constructor would stop
    // after "nul".
    EXPECT_EQ(decodeStrictUTF8(std::string("nul\0inside", 10)), std::string("nul\0inside", 10));
    // In order: an overlong slash, an encoded surrogate, a three-byte sequence cut short, a byte
    // that UTF-8 never uses, a Latin-1 letter and a stray continuation byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "end \xE2\x82", "\xFF", "caf\xE9", "\x80x"})
        EXPECT_FALSE(decodeStrictUTF8(bad)) << bad;
}

TEST(PlainTextDecoding, ByteOrderMarksNameTheEncoding) {
    EXPECT_EQ(decodeDetectingEncoding(utf16(u"Caf\u00E9 \U0001F600", false)), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(decodeDetectingEncoding(utf16(u"Caf\u00E9", true)), "Caf\xC3\xA9");
    // FF FE 00 00 also starts with the UTF-16 little-endian mark, so the longer mark has to win;
    // read as UTF-16, these bytes would give NUL, A, NUL.
    EXPECT_EQ(decodeDetectingEncoding(std::string("\xFF\xFE\0\0A\0\0\0", 8)), "A");
    EXPECT_EQ(decodeDetectingEncoding(std::string("\0\0\xFE\xFF\0\0\0B", 8)), "B");
    EXPECT_EQ(decodeDetectingEncoding(""), "");
    // A mark whose encoding the rest does not follow: a lone surrogate, invalid UTF-8.
    EXPECT_FALSE(decodeDetectingEncoding(std::string("\xFF\xFE\x00\xD8", 4)));
    // The literal is split because a hex escape takes every hex digit that follows, and c, a and f
    // are hex digits.
    EXPECT_FALSE(
        decodeDetectingEncoding("\xEF\xBB\xBF"
                                "caf\xE9"));
}

TEST(PlainTextDecoding, OnlyTheMarkItselfIsTakenAway) {
    // A second U+FEFF after the mark is a character of the text (a zero-width no-break space), in every
    // encoding alike.
    const std::string kept =
        "\xEF\xBB\xBF"
        "A";
    EXPECT_EQ(decodeDetectingEncoding("\xEF\xBB\xBF\xEF\xBB\xBF"
                                      "A"),
              kept);
    EXPECT_EQ(decodeDetectingEncoding(utf16(u"\uFEFFA", false)), kept);
    EXPECT_EQ(decodeDetectingEncoding(utf16(u"\uFEFFA", true)), kept);
    EXPECT_EQ(decodeDetectingEncoding(std::string("\xFF\xFE\0\0\xFF\xFE\0\0A\0\0\0", 12)), kept);
    EXPECT_EQ(decodeStrictUTF8("\xEF\xBB\xBF\xEF\xBB\xBF"
                               "A"),
              kept);
}

TEST(PlainTextDecoding, WithoutAMarkTheDetectorFindsAnEncodingThatConverts) {
    std::string latin1 = "Les \xE9l\xE8ves de la for\xEAt ont d\xE9j\xE0 vu le ch\xE2teau pr\xE8s du lac. ";
    // Four copies of the sentence give the detector more bytes to judge by.
    latin1 += latin1 + latin1 + latin1;
    const auto text = decodeDetectingEncoding(latin1);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Les \xC3\xA9l\xC3\xA8ves de la for\xC3\xAAt"), std::string::npos) << *text;
}

TEST(PlainTextDecoding, NamedEncodingsConvertOrFail) {
    // Bytes 93 and 94 are curly quotes in windows-1252 but control characters in ISO 8859-1, so
    // mixing up the two would show here.
    EXPECT_EQ(decodeInEncoding("\x93quoted\x94", "windows-1252"), "\xE2\x80\x9Cquoted\xE2\x80\x9D");
    EXPECT_EQ(decodeInEncoding("\x82\xA0", "cp932"), "\xE3\x81\x82");  // hiragana a
    // Two ways to fail: a name no converter knows, and a byte above 7F that ASCII doesn't have.
    EXPECT_FALSE(decodeInEncoding("x", "no-such-encoding"));
    EXPECT_FALSE(decodeInEncoding("caf\xE9", "US-ASCII"));
}

}  // namespace
}  // namespace nimbret::documents
