#pragma once

// How many digits a phone number takes, so that libphonenumber's matcher (costly: it parses and validates
// every run of digits it meets) is spared texts in which no valid number can stand.
//
// The matcher reads a number from digits (any decimal digit) in blocks joined by at most four characters of
// its punctuation (spaces, dashes, dots, slashes, brackets and the like), and an extension; the number it
// reads is valid only when its national number has one of the lengths that the library's data allows for its
// country. A text whose every such run holds fewer digits than the shortest number that can be written is
// left alone.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbret {

// The fewest digits that a valid phone number can be written with, read with `region` (a two-letter region
// code the library knows) as the region of numbers written without a country code: the shortest national
// number of the region's country, less the digits that the region's own dialling rules put in front of a
// local number ("460-1234" is (268) 460-1234 in Antigua), or a shorter number written with its country code
// ("+43 1110"), whichever is fewer. 1 when the library's data cannot be read (every digit may begin a
// number). Computed once per region.
std::size_t fewestPhoneNumberDigits(const std::string& region);

// Whether `text` holds a run of at least `digits` digits that the matcher could read as one number: decimal
// digits joined by at most four of the characters the matcher takes between the blocks of a number, together
// with the letters of a word after them that digits follow, which the matcher may read as the keypad digits
// of an extension's label ("3101 ext. 12" holds 310-1398). An ill-formed UTF-8 byte counts as a space, as the
// matcher sees it.
bool holdsPhoneDigitRun(std::string_view text, std::size_t digits);

}  // namespace nimbret
