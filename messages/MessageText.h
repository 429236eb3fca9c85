#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbret {

// True for the white-space and newline characters that message texts and identifiers are trimmed of: the
// Unicode separators (categories Zs, Zl and Zp), tab, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// `text` without white space and newlines at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// The text of a message as the reader hands it out: every U+FFFC (the stand-in for an embedded object)
// removed, white space and newlines trimmed from both ends, invalid UTF-8 replaced by U+FFFD. Nothing when
// no text remains. Inner spaces and line breaks stay.
std::optional<std::string> cleanedMessageText(std::string_view text);

}  // namespace nimbret
