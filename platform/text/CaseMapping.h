#pragma once

// Case mapping and case-insensitive comparison, independent of any locale (Unicode's default full mappings:
// "Straße" uppercases to "STRASSE", "İ" lowercases to "i" + U+0307, a final capital sigma lowercases to "ς").
// Mapped texts may differ in length from the original, so offsets into a mapped text do not carry back. Input
// that is not valid UTF-8 is read as repaired (UTF8.h). Safe for concurrent use.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret {

// The full lowercase mapping of `text`.
std::string lowercased(std::string_view text);

// The full uppercase mapping of `text`.
std::string uppercased(std::string_view text);

// The full default case folding of `text` (for comparing, not for display).
std::string caseFolded(std::string_view text);

// Orders two texts ignoring case: by the code points of the canonical composition (NFC) of their case
// foldings. Texts that differ only in case, or in canonically equivalent spelling, compare equal.
std::weak_ordering caseInsensitiveCompare(std::string_view a, std::string_view b);

// caseInsensitiveCompare(a, b) == 0.
bool caseInsensitiveEqual(std::string_view a, std::string_view b);

// The byte offset in `text` of the first occurrence of `term` ignoring case, as a case-insensitive regular
// expression of the literal term finds it (Regex.h; full case folding, so one character of the text may
// match several of the term); nothing for an empty term or when there is none. An ASCII term in a text
// without characters that fold to ASCII (such as "ß" or U+212A KELVIN SIGN) is found by comparing bytes.
std::optional<std::size_t> findIgnoringCase(std::string_view text, std::string_view term);

}  // namespace nimbret
