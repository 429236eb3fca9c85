/*
 * Scans scalar by scalar for terminators and records each paragraph twice, without and with its
 * terminator; the end of one enclosing range is the start of the next.
 */
#include "platform/text/Paragraphs.h"

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

bool endsParagraph(char32_t scalar) {
    return scalar == '\n' || scalar == '\r' || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

}  // namespace

std::vector<Paragraph> paragraphs(std::string_view text) {
    std::vector<Paragraph> found;
    std::size_t start = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, offset);
        if (!scalar.valid || !endsParagraph(scalar.value)) {
            offset += scalar.length;
            continue;
        }
        const std::size_t contentsEnd = offset;
        offset += scalar.length;
        // Take "\r\n" as one terminator, or the "\n" would add an empty paragraph. "a\r\nb" gives
        // contents {0,1} in enclosing {0,3}, then {3,4} for both.
        if (scalar.value == '\r' && offset < text.size() && text[offset] == '\n') ++offset;
        found.push_back({{start, contentsEnd}, {start, offset}});
        start = offset;
    }
    if (start < text.size()) found.push_back({{start, text.size()}, {start, text.size()}});
    return found;
}

}  // namespace nimbret
