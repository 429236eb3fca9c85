/*
 * Cleans message text by walking its UTF-8 scalars, dropping or replacing some, and then trimming
 * the result. Both loops step by the length the decoder reports, which is at least 1, so they move
 * on even over invalid bytes. Trimming returns a view into its argument, while cleaning returns a
 * string of its own.
 */
#include "messages/MessageText.h"

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

constexpr char32_t objectReplacementCharacter = 0xFFFC;

}  // namespace

bool isWhitespaceOrNewline(char32_t scalar) {
    switch (scalar) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0085:
        // Zs
        case 0x0020:
        case 0x00A0:
        case 0x1680:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        // Zl, Zp
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return scalar >= 0x2000 && scalar <= 0x200A;  // the rest of Zs
    }
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    // Starting at the size means that no text has been found yet. For two spaces, `hi` and one
    // space, `begin` becomes 2 and `end` 4.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, i);
        if (!scalar.valid || !isWhitespaceOrNewline(scalar.value)) {
            if (begin == text.size()) begin = i;
            end = i + scalar.length;
        }
        i += scalar.length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::optional<std::string> cleanedMessageText(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, i);
        if (!scalar.valid) {
            utf8::append(kept, scalar.value);
        } else if (scalar.value != objectReplacementCharacter) {
            kept.append(text.substr(i, scalar.length));
        }
        i += scalar.length;
    }
    // Trimming follows the removal, so that a space beside a removed object goes too. The view
    // points into `kept`, hence the copy on return.
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace nimbret
