#include "platform/text/Lines.h"

#include "platform/text/CharacterClass.h"
#include "platform/text/UTF8.h"

namespace nimbret {

std::vector<std::string_view> lines(std::string_view text) {
    // Every newline scalar is a character of its own (grapheme clustering breaks around controls and the line
    // and paragraph separators), except that "\r\n" is one character.
    std::vector<std::string_view> pieces;
    std::size_t lineStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, offset);
        if (!scalar.valid || !isInClass(scalar.value, CharacterClass::newlines)) {
            offset += scalar.length;
            continue;
        }
        pieces.push_back(text.substr(lineStart, offset - lineStart));
        offset += scalar.length;
        if (scalar.value == '\r' && offset < text.size() && text[offset] == '\n') ++offset;
        lineStart = offset;
    }
    pieces.push_back(text.substr(lineStart));
    return pieces;
}

}  // namespace nimbret
