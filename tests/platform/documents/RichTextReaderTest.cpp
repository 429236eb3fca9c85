/*
 * Feeds small RTF documents to the reader and compares the plain UTF-8 text that comes back.
 * Tables cover character decoding, skipped groups and layout words, then shapes, whose text a
 * document may hold twice but which must be read once. A document that isn't complete gives an
 * empty optional instead of partial text. Expected texts use a newline for a paragraph or row end
 * and a tab for a cell end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/documents/RichTextReader.h"

namespace nimbret::documents {
namespace {

// Each row isolates one rule, and its name is printed on failure, since the loop runs all rows
// within one test.
TEST(RichTextReader, ReadsTheBodyTextOfDocuments) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string text;
    };
    const Case cases[] = {
        {"paragraphs", "{\\rtf1\\ansi Hello\\par World\\par}", "Hello\nWorld\n"},
        {"unicode with its fallback", "{\\rtf1 caf\\u233?s}", "caf\xC3\xA9s"},
        {"two fallback characters", "{\\rtf1\\uc2 \\u8364??x}", "\xE2\x82\xACx"},
        {"no fallback character", "{\\rtf1\\uc0 \\u8364 x}", "\xE2\x82\xACx"},
        {"a hex escape is one fallback character", "{\\rtf1 \\u233\\'e9 x}", "\xC3\xA9 x"},
        {"a brace ends the fallback", "{\\rtf1\\uc3 {\\u233}x}", "\xC3\xA9x"},
        {"fallback count is per group", "{\\rtf1 {\\uc2 \\u233??}\\u233?}", "\xC3\xA9\xC3\xA9"},
        {"negative units", "{\\rtf1 \\u-4064?}", "\xEF\x80\xA0"},
        {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        {"lone surrogate", "{\\rtf1 \\u-10179?x}", "\xEF\xBF\xBDx"},
        {"lone surrogates at the end and twice", "{\\rtf1 \\u-10179?\\u-10179?}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"default code page", "{\\rtf1 \\'93q\\'94}", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"Cyrillic code page", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"double-byte code page", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0}", "\xE3\x81\x82"},
        {"Mac code page", "{\\rtf1\\mac \\'8e}", "\xC3\xA9"},
        {"destinations skipped",
         "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 "
         "Normal;}}"
         "{\\info{\\title Title}}{\\*\\generator Writer;}{\\header Running head\\par}Body"
         "{\\pict\\pngblip 89504e47}{\\*\\unknown words}.}",
         "Body."},
        {"field shows its result", "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}}",
         "link"},
        {"binary data", "{\\rtf1 a{\\*\\blob\\bin3 {}}}b}", "ab"},
        {"control symbols", "{\\rtf1 \\{x\\}\\\\y\\~z\\-w\\_v}", "{x}\\y\xC2\xA0zw\xE2\x80\x91v"},
        {"tabs, cells and rows", "{\\rtf1 a\\tab b\\cell c\\row}", "a\tb\tc\n"},
        {"line ends in the file", "{\\rtf1 one\r\ntwo\\\nthree}", "onetwo\nthree"},
        {"typographic words", "{\\rtf1 \\ldblquote a\\rdblquote  \\emdash  b\\bullet}",
         "\xE2\x80\x9C"
         "a\xE2\x80\x9D \xE2\x80\x94 b\xE2\x80\xA2"},
        {"control word delimiters", "{\\rtf1\\b bold\\b0  plain\\fs24-x}", "bold plain-x"},
        {"text after the document", "{\\rtf1 x}}trailing", "x"},
    };
    // The comparison with a plain string also fails when the reader refuses the document.
    for (const Case& c : cases) EXPECT_EQ(readRichText(c.rtf), c.text) << c.name;
}

// A text box as word processors write it: instructions with properties and the box's text, then a result
// that repeats the text as a drawing object for readers without shapes.
std::string shape(const std::string& text) {
    // The property names and values here, such as "Box 1", are ordinary characters inside nested
    // groups, so a reader that let them through would show them in the expected text.
    const std::string instructions =
        "{\\*\\shpinst\\shpleft0{\\sp{\\sn shapeType}{\\sv 202}}{\\sp{\\sn wzName}{\\sv Box 1}}";
    // The text appears in both the instructions and the result, each followed by \par. With "One"
    // the reader must give "One" and a single newline; "One" twice would mean that it read both
    // halves.
    return "{\\shp" + instructions + "{\\shptxt \\pard " + text + "\\par}}" +
           "{\\shprslt{\\*\\do\\dobxcolumn{\\dptxbx{\\dptxbxtext\\pard " + text + "\\par}}}}}";
}

TEST(RichTextReader, ReadsTheTextOfShapesOnce) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string text;
    };
    // A box starts on a line of its own and what follows it does too, even if the box has no \par,
    // as the bare one shows. If the box already ended with a newline, no second one is added. A
    // skipped group around a box hides the box as well: one in a header, a picture or an unknown
    // destination gives nothing. A shape without text gives nothing either, not even a line break
    // between "a" and "b".
    const Case cases[] = {
        {"a text box in the body", "{\\rtf1 Letter\\par" + shape("Box words") + "After}",
         "Letter\nBox words\nAfter"},
        {"two text boxes", "{\\rtf1 " + shape("One") + shape("Two") + "}", "One\nTwo\n"},
        // Not joined to the words it is anchored between.
        {"a text box within a paragraph", "{\\rtf1 Before" + shape("Inside") + "After}",
         "Before\nInside\nAfter"},
        {"a bare text box within a paragraph",
         "{\\rtf1 Before{\\shp{\\*\\shpinst{\\shptxt Inside}}}After\\par}", "Before\nInside\nAfter\n"},
        {"a text box in a header", "{\\rtf1{\\header " + shape("Head box") + "}Body}", "Body"},
        {"a result read as text", "{\\rtf1 {\\shp{\\*\\shpinst{\\shptxt Box}}{\\shprslt\\pard Box\\par}}}",
         "Box\n"},
        {"a shape without text",
         "{\\rtf1 a{\\shp{\\*\\shpinst{\\sp{\\sn pib}{\\sv{\\pict 89}}}}{\\shprslt x}}b}", "ab"},
        {"skipped groups in a text box", "{\\rtf1 " + shape("A{\\*\\bkmkstart m}B{\\fonttbl f}C") + "}",
         "ABC\n"},
        {"a text box in a text box", "{\\rtf1 {\\shp{\\*\\shpinst{\\shptxt outer " + shape("inner") + "}}}}",
         "outer \ninner\n"},
        {"text groups of no shape", "{\\rtf1 a{\\*\\other{\\shptxt x}}{\\pict{\\shptxt y}}b}", "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(readRichText(c.rtf), c.text) << c.name;
}

// Completeness means an opening brace with the rtf word and a closing brace for it. Text after
// that closing brace is allowed, as the last row of the first table shows.
TEST(RichTextReader, RefusesWhatIsNoCompleteDocument) {
    // The later entries stop at awkward places: with inner groups closed but the outer one open,
    // inside the first control word, and right after a backslash.
    for (const char* bad : {"", "plain text", "{\\rtf1 never closed", "{\\rtf1 {inner}", "{\\rtf1 {{{x}}",
                            "{\\rtf", "\\rtf1 x}", "{\\rtf1 \\"}) {
        EXPECT_FALSE(readRichText(bad)) << bad;
    }
    // Deep nesting is no problem for the reader.
    const std::string deep = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100001, '}');
    // There are 100000 inner groups plus the document's own, hence one more closing brace than in
    // the run of opening ones. A reader that called itself for each group would need as many stack
    // frames.
    EXPECT_EQ(readRichText(deep), "x");
}

}  // namespace
}  // namespace nimbret::documents
