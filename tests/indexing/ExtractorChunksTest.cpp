/*
 * Checks how the extractor cuts a text into chunks, given a size in characters and a limit on the
 * number of chunks. White space is cleaned up, paragraphs are gathered while they fit, and a
 * longer paragraph is cut, if possible after a sentence end. Some tests compare only the sizes of
 * the chunks, others their exact text. Characters are grapheme clusters, so several cases use
 * texts whose byte length differs from their character count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbretCore/indexing/Extractor.h"
#include "platform/text/Characters.h"

namespace nimbret {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `count` letters a..z in turn, so that no two chunks look alike.
std::string letters(std::size_t count) {
    std::string out;
    // Gives no spaces or sentence ends, so a cut inside such a text can come only from the size.
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

std::vector<std::size_t> sizesOf(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> sizes;
    // Counts characters, as the size limit does; size() would give bytes.
    for (const std::string& chunk : chunks) sizes.push_back(characterCount(chunk));
    return sizes;
}

std::string withFullStopAt(std::size_t length, std::size_t offset) {
    std::string text = letters(length);
    // Replaces a letter, so the length stays the same. The offset counts from zero and must be
    // below length: a piece that ends with a stop at 1000 has 1001 characters.
    text[offset] = '.';
    return text;
}

// A paragraph break counts as two characters. 700 + 2 + 700 gives 1402, and a third paragraph
// would make 2104, so it starts a new chunk. 799 + 2 + 799 is exactly 1600 and fits, while 800 + 2
// + 799 is 1601 and does not. The 11 of the short paragraphs is 2 + 2 + 3 + 2 + 2: the spaces
// around x shrink to one on either side but stay, since trimming works on the whole chunk.
TEST(ExtractorChunks, BoundariesFollowParagraphsSizesAndSentenceEnds) {
    const std::string para700 = letters(700);
    const std::string para799 = letters(799);
    const std::string para800 = letters(800);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    // A full stop is used only past the middle of the piece: at offset 800 it is ignored, at 801
    // it ends a piece of 802 characters. At 1900 it lies beyond the first 1600, and the 400 left
    // over fit without another cut. Of the 40 paragraphs, no two fit together, and the limit of 12
    // drops the rest. A gathered paragraph is closed before a long one is cut.
    const Case cases[] = {
        {"empty", "", {}},
        {"two letters", "ab", {}},
        {"three letters", "abc", {3}},
        {"short paragraphs gather", "ab\n\n  x \n\ncd", {11}},
        {"only white space", " \t\n\n\n \r\n ", {}},
        {"three paragraphs of 700", para700 + "\n\n" + para700 + "\n\n" + para700, {1402, 700}},
        {"two paragraphs that just fit", para799 + "\n\n" + para799, {1600}},
        {"two paragraphs one over", para800 + "\n\n" + para799, {800, 799}},
        {"one paragraph of exactly the size", letters(1600), {1600}},
        {"5000 letters", letters(5000), {1600, 1600, 1600, 200}},
        {"full stop past the middle", withFullStopAt(2000, 1000), {1001, 999}},
        {"full stop before the middle", withFullStopAt(2000, 700), {1600, 400}},
        {"full stop at the middle itself", withFullStopAt(2000, 800), {1600, 400}},
        {"full stop just past the middle", withFullStopAt(2000, 801), {802, 1198}},
        {"full stop in the last piece", withFullStopAt(2000, 1900), {1600, 400}},
        {"40 paragraphs of 1000", repeated(letters(1000) + "\n\n", 40), std::vector<std::size_t>(12, 1000)},
        {"long paragraph after a buffer", para700 + "\n\n" + letters(2000), {700, 1600, 400}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sizesOf(Extractor::chunks(c.text, 1600, 12)), c.sizes) << c.name;
    }
}

TEST(ExtractorChunks, SentenceEndsAndNewlinesEndAPieceAfterThemselves) {
    for (const char* end : {".", "!", "?", "\n"}) {
        std::string text = letters(2000);
        // Offset 1000 is past the middle of a 1600-character piece, so the cut falls right behind
        // the mark and the first piece has 1001 characters.
        text.replace(1000, 1, end);
        const std::vector<std::string> chunks = Extractor::chunks(text, 1600, 12);
        ASSERT_EQ(chunks.size(), 2u) << end;
        std::string first = text.substr(0, 1001);
        if (*end == '\n') first.pop_back();  // trimmed off the piece
        EXPECT_EQ(chunks[0], first) << end;
        EXPECT_EQ(chunks[1], text.substr(1001)) << end;
    }
}

TEST(ExtractorChunks, CleaningCollapsesSpacesNewlinesAndWindowsLineEnds) {
    EXPECT_EQ(Extractor::chunks("one \t  two\t\tthree", 1600, 12),
              (std::vector<std::string>{"one two three"}));
    EXPECT_EQ(Extractor::chunks("first\n\n\n\n\nsecond", 1600, 12),
              (std::vector<std::string>{"first\n\nsecond"}));
    EXPECT_EQ(Extractor::chunks("first\r\n\r\nsecond\r\nline", 1600, 12),
              (std::vector<std::string>{"first\n\nsecond\nline"}));
    // Four blank lines break paragraphs like one: the two paragraphs still share a chunk when they fit, and
    // are split where the breaks are when they do not.
    const std::string a = letters(1000), b = letters(1000);
    // Together they would take 1000 + 2 + 1000 = 2002 characters, so each gets a chunk of its own,
    // and the newlines between them go to neither.
    EXPECT_EQ(Extractor::chunks(a + "\n\n\n\n\n" + b, 1600, 12), (std::vector<std::string>{a, b}));
    EXPECT_EQ(Extractor::chunks("  padded  \n\n", 1600, 12), (std::vector<std::string>{"padded"}));
}

TEST(ExtractorChunks, ChunksNeverOverlapAndKeepTextInOrder) {
    std::string text;
    // The sentences come to 2330 characters, so this paragraph is cut as well, not only the one of
    // 3000 letters.
    for (int i = 0; i < 60; ++i) text += "Sentence number " + std::to_string(i) + " says a little more. ";
    text += "\n\n" + letters(3000) + "\n\nlast words";
    const std::vector<std::string> chunks = Extractor::chunks(text, 1600, 12);
    std::size_t from = 0;
    for (const std::string& chunk : chunks) {
        // Searching from the end of the previous chunk makes an overlap or a wrong order fail,
        // since the chunk would then be found only further back.
        const std::size_t at = text.find(chunk, from);
        ASSERT_NE(at, std::string::npos) << chunk;
        from = at + chunk.size();
    }
    // The 3000 letters leave a piece of 1400 with room for these words, yet the rest of a cut
    // paragraph is not filled up with the next one.
    EXPECT_EQ(chunks.back(), "last words");
}

TEST(ExtractorChunks, CharactersAreGraphemeClustersAndNeverSplit) {
    // "e" with a combining acute accent is one character of three bytes; a flag is one of eight.
    const std::string accented = "e\xCC\x81";
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    for (const std::string& character : {accented, flag}) {
        // In bytes the two texts are 5100 and 13600 long, so pieces of 1600 and 100 show that
        // clusters are counted.
        const std::vector<std::string> chunks = Extractor::chunks(repeated(character, 1700), 1600, 12);
        ASSERT_EQ(sizesOf(chunks), (std::vector<std::size_t>{1600, 100}));
        EXPECT_EQ(chunks[0], repeated(character, 1600));
        EXPECT_EQ(chunks[1], repeated(character, 100));
    }
    // Three characters of many bytes are enough for a chunk; two are not.
    EXPECT_EQ(Extractor::chunks(repeated(flag, 3), 1600, 12).size(), 1u);
    EXPECT_TRUE(Extractor::chunks(repeated(flag, 2), 1600, 12).empty());
}

TEST(ExtractorChunks, TrimmingTakesOffWholeCharacters) {
    // A character that begins with white space goes whole, with the marks it carries; one that begins
    // otherwise stays whole, even when it ends in white space (U+0601 joins the space after it).
    const std::string acute = "\xCC\x81", diaeresis = "\xCC\x88", numberSign = "\xD8\x81";
    const std::string noBreakSpace = "\xC2\xA0";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> chunks;
        // Large enough that the short texts are not cut. Only the last case sets 7: its first
        // piece is six letters and the marked space, which trimming then takes off.
        std::size_t size = 1600;
    };
    const Case cases[] = {
        {"a marked space before the text", " " + acute + "abc", {"abc"}},
        {"a marked space after the text", "abc " + acute, {"abc"}},
        {"a marked no-break space before the text", noBreakSpace + diaeresis + "xyz", {"xyz"}},
        {"a prepended mark joining the space after", "abc" + numberSign + " ", {"abc" + numberSign + " "}},
        {"a prepended mark at the start", numberSign + " abc", {numberSign + " abc"}},
        {"too short once the marked space goes", " " + acute + "ab", {}},
        {"a marked space ending a cut piece", "abcdef " + acute + "ghijkl", {"abcdef", "ghijkl"}, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(Extractor::chunks(c.text, c.size, 12), c.chunks) << c.name;
}

TEST(ExtractorChunks, TheLimitDropsWhatFollowsTheLastChunk) {
    // Without the limit there would be four chunks; the first two are kept.
    EXPECT_EQ(sizesOf(Extractor::chunks(letters(5000), 1600, 2)), (std::vector<std::size_t>{1600, 1600}));
    const std::string para = letters(1000);
    EXPECT_EQ(Extractor::chunks(para + "\n\n" + para + "\n\nrest", 1600, 1),
              (std::vector<std::string>{para}));
    EXPECT_TRUE(Extractor::chunks("some text", 1600, 0).empty());
    // Short sizes behave the same way.
    EXPECT_EQ(Extractor::chunks("abcdefghij", 4, 12), (std::vector<std::string>{"abcd", "efgh"}));
}

}  // namespace
}  // namespace nimbret
