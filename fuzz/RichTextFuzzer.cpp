// Rich-text documents: any bytes give a text or nothing; a text is valid UTF-8, whatever follows the closing
// of the document leaves it as it is, and the text written back as a document of "\uN" escapes reads as the
// same text.

#include <cstdint>
#include <string>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/documents/RichTextReader.h"
#include "platform/text/UTF8.h"

namespace nimbret::fuzz {

namespace {

// A document whose body is `text`: printable ASCII as itself (braces and backslashes escaped), paragraph
// breaks and tabs as their control words, U+0000 as the byte 0 (which "\u0" is not), every other character as
// "\uN" without a fallback character.
std::string documentOf(std::string_view text) {
    std::string rtf = "{\\rtf1\\ansi\\uc0 ";
    const auto unit = [&rtf](std::uint16_t value) {
        rtf += "\\u" + std::to_string(static_cast<std::int16_t>(value)) + " ";
    };
    utf8::forEachScalar(text, [&](char32_t scalar) {
        if (scalar == U'\\' || scalar == U'{' || scalar == U'}') {
            rtf += '\\';
            rtf += static_cast<char>(scalar);
        } else if ((scalar >= 0x20 && scalar < 0x7F) || scalar == 0) {
            rtf += static_cast<char>(scalar);
        } else if (scalar == U'\n') {
            rtf += "\\par ";
        } else if (scalar == U'\t') {
            rtf += "\\tab ";
        } else if (scalar >= 0x10000) {
            unit(static_cast<std::uint16_t>(0xD800 + ((scalar - 0x10000) >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(scalar));
        }
    });
    return rtf + "}";
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("paragraphs", "{\\rtf1\\ansi Hello\\par World\\tab and\\cell more\\row}");
    seeds.add("unicode", "{\\rtf1\\uc2 caf\\u233??s \\u-10179?\\u-8704? {\\uc0\\u8364}x}");
    seeds.add("code-pages", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0{\\ansicpg932 \\'82\\'a0}\\mac\\'8e}");
    seeds.add("destinations",
              "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}{\\info{\\title T}}"
              "{\\*\\generator W;}{\\header Head\\par}Body{\\pict\\pngblip 89504e47}"
              "{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}{\\*\\blob\\bin3 {}}}.}");
    seeds.add("symbols",
              "{\\rtf1 \\{x\\}\\\\y\\~z\\-w\\_v \\ldblquote a\\rdblquote\\emdash\\bullet\r\n\\\nb}");
    seeds.add("control-words", "{\\rtf1\\b bold\\b0  plain\\fs24-x\\li-360\\u65 B}trailing");
    seeds.add(
        "shapes",
        "{\\rtf1 Body{\\shp{\\*\\shpinst{\\sp{\\sn wzName}{\\sv Box}}{\\shptxt \\pard Box text\\par}}"
        "{\\shprslt{\\*\\do{\\dptxbx{\\dptxbxtext Box text}}}}}{\\header{\\shp{\\*\\shpinst{\\shptxt h}}}}}");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto text = documents::readRichText(bytes);
    if (!text) return 0;
    NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    NIMBRET_PROMISE(documents::readRichText(bytes + "}{\\rtf1 more}\\") == text);
    NIMBRET_PROMISE(documents::readRichText(fuzz::documentOf(*text)) == text);
    return 0;
}
