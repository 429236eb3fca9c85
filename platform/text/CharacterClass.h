#pragma once

// The character classes the system names, as predicates on Unicode scalars, on characters (by their first
// scalar, the usual reading of "a character that is a letter") and as trimming sets. Safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbret {

enum class CharacterClass {
    // The space separators (Zs) and U+0009: "spaces and tabs", horizontal white space.
    spacesAndTabs,
    // Every separator (Zs, Zl, Zp), U+0009 to U+000D and U+0085: "white space and line breaks".
    whitespacesAndNewlines,
    // U+000A to U+000D, U+0085, U+2028 and U+2029: line breaks.
    newlines,
    // The White_Space property (which takes in the line breaks): a "white-space character".
    whiteSpace,
    // The punctuation categories (Pc, Pd, Ps, Pe, Pi, Pf, Po).
    punctuation,
    // The Alphabetic property: a "letter".
    letters,
    // Every scalar with a numeric type (decimal digits, other digits, fractions, numerals): a "numeric
    // character".
    numeric,
    // The decimal digits (Nd).
    decimalDigits,
    // The letter, mark and number categories (L, M, N).
    alphanumerics,
    // The Uppercase property.
    uppercase,
    // The Emoji_Presentation property: shown as an emoji by default.
    emojiPresentation,
};

// Whether `scalar` belongs to `characterClass`.
bool isInClass(char32_t scalar, CharacterClass characterClass);

// Whether the first scalar of `character` belongs to `characterClass`; false for the empty text. Ill-formed
// UTF-8 reads as U+FFFD, which is in none of the classes.
bool startsWithClass(std::string_view character, CharacterClass characterClass);

// `text` without the scalars of `characterClass` at both ends (scalar by scalar, so a trailing combining mark
// stops trimming). trimmedStart and trimmedEnd trim one end only. The result is a view into `text`.
std::string_view trimmed(std::string_view text, CharacterClass characterClass);
std::string_view trimmedStart(std::string_view text, CharacterClass characterClass);
std::string_view trimmedEnd(std::string_view text, CharacterClass characterClass);

// `text` with every maximal run of scalars of `characterClass` replaced by one space, every other byte kept
// as it is (ill-formed UTF-8 too). collapsed(text, CharacterClass::whiteSpace) is what replacing the matches
// of the regular expression \s+ with " " gives.
std::string collapsed(std::string_view text, CharacterClass characterClass);

}  // namespace nimbret
