#include "platform/language/PhoneNumberDigits.h"

#include <phonenumbers/phonemetadata.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/CharacterClass.h"
#include "platform/text/UTF8.h"

namespace i18n::phonenumbers {
// The library's built-in data, a serialised PhoneMetadataCollection. Declared in the library's metadata.h,
// which its development package does not install.
int metadata_size();
const void* metadata_get();
}  // namespace i18n::phonenumbers

namespace nimbret {

namespace {

using i18n::phonenumbers::PhoneMetadata;
using i18n::phonenumbers::PhoneMetadataCollection;
using i18n::phonenumbers::PhoneNumberUtil;

// The shortest national number of `metadata`'s region; 1 when its data names no lengths.
long shortestNationalNumber(const PhoneMetadata& metadata) {
    long shortest = 0;
    for (const int length : metadata.general_desc().possible_length()) {
        // -1 stands for "no numbers of this kind".
        if (length > 0 && (shortest == 0 || length < shortest)) shortest = length;
    }
    return shortest > 0 ? shortest : 1;
}

// The digits that the region's rule for local numbers puts in ("268$1" puts in 3), or nullopt when the rule
// repeats a piece of the number (then the added digits have no bound).
std::optional<long> digitsPutIn(const PhoneMetadata& metadata) {
    const std::string& rule = metadata.national_prefix_transform_rule();
    long digits = 0;
    long references = 0;
    for (std::size_t i = 0; i < rule.size(); ++i) {
        if (rule[i] == '$') {
            ++references;
            ++i;  // the group's number
        } else if (rule[i] >= '0' && rule[i] <= '9') {
            ++digits;
        }
    }
    if (references > 1) return std::nullopt;
    return digits;
}

long digitCount(long number) {
    long digits = 1;
    while (number >= 10) {
        number /= 10;
        ++digits;
    }
    return digits;
}

// The fewest digits of every region that numbers without a country code can be read for.
std::map<std::string, std::size_t> fewestDigitsByRegion() {
    std::map<std::string, std::size_t> fewest;
    PhoneMetadataCollection collection;
    const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
    if (!util ||
        !collection.ParseFromArray(i18n::phonenumbers::metadata_get(), i18n::phonenumbers::metadata_size())) {
        return fewest;
    }
    // A number is valid for a country when its national number is valid for one of the country's regions.
    std::map<int, long> shortestOfCountry;
    for (const PhoneMetadata& metadata : collection.metadata()) {
        const long shortest = shortestNationalNumber(metadata);
        const auto [entry, added] = shortestOfCountry.try_emplace(metadata.country_code(), shortest);
        if (!added) entry->second = std::min(entry->second, shortest);
    }
    // A number written with its country code is read with the rules of the country's main region.
    constexpr long unbounded = 1;
    long international = std::numeric_limits<long>::max();
    for (const PhoneMetadata& metadata : collection.metadata()) {
        std::string mainRegion;
        util->GetRegionCodeForCountryCode(metadata.country_code(), &mainRegion);
        if (metadata.id() != mainRegion) continue;
        const std::optional<long> putIn = digitsPutIn(metadata);
        const long digits =
            putIn ? digitCount(metadata.country_code()) + shortestOfCountry[metadata.country_code()] - *putIn
                  : unbounded;
        international = std::min(international, digits);
    }
    for (const PhoneMetadata& metadata : collection.metadata()) {
        if (metadata.id() == "001") continue;  // the non-geographic entities are no region of their own
        const std::optional<long> putIn = digitsPutIn(metadata);
        const long national = putIn ? shortestOfCountry[metadata.country_code()] - *putIn : unbounded;
        fewest[metadata.id()] = static_cast<std::size_t>(std::max(1L, std::min(national, international)));
    }
    return fewest;
}

// What a character is to the matcher's reading of a number: digit blocks joined by at most four of its
// joiners, and perhaps an extension after them: any number of spaces, tabs or commas, a label ("ext", "x",
// "#", "~" and the like), at most a colon or full stop and more of those, and the extension's digits. The
// letters of a label the matcher may read as keypad digits ("3101 ext. 12" holds the number 310-1398).
enum class Role {
    other,
    digit,
    letter,     // of a word that may be a label
    labelMark,  // a label, or a part of one, that is no letter
    joiner,
    separator,  // only around a label
};

constexpr std::array<Role, 0x80> asciiRoles = [] {
    std::array<Role, 0x80> roles{};
    for (char c = '0'; c <= '9'; ++c) roles[static_cast<std::size_t>(c)] = Role::digit;
    for (char c = 'a'; c <= 'z'; ++c) roles[static_cast<std::size_t>(c)] = Role::letter;
    for (char c = 'A'; c <= 'Z'; ++c) roles[static_cast<std::size_t>(c)] = Role::letter;
    for (char c : std::string_view(" -./()[]")) roles[static_cast<std::size_t>(c)] = Role::joiner;
    for (char c : std::string_view("#~")) roles[static_cast<std::size_t>(c)] = Role::labelMark;
    for (char c : std::string_view("\t,:")) roles[static_cast<std::size_t>(c)] = Role::separator;
    return roles;
}();

// The joiners, label marks and label letters beyond ASCII: full-width forms, the Cyrillic label "доб", and
// the accents of the Spanish one, which the matcher drops from the number it reads.
constexpr std::u32string_view wideJoiners =
    U"\u00A0\u00AD\u200B\u2010\u2011\u2012\u2013\u2014\u2015\u2053\u2060\u2212\u223C\u3000\u30FC\uFF08\uFF09"
    U"\uFF0D\uFF0E\uFF0F\uFF3B\uFF3D";
constexpr std::u32string_view wideLabelMarks = U"\u00F3\u0301\uFF03\uFF5E";
constexpr std::u32string_view wideLabelLetters = U"\u0431\u0434\u043E\uFF45\uFF49\uFF4E\uFF54\uFF58";

Role wideRole(char32_t scalar) {
    if (isInClass(scalar, CharacterClass::decimalDigits)) return Role::digit;
    if (wideJoiners.find(scalar) != std::u32string_view::npos) return Role::joiner;
    if (wideLabelMarks.find(scalar) != std::u32string_view::npos) return Role::labelMark;
    if (wideLabelLetters.find(scalar) != std::u32string_view::npos) return Role::letter;
    return Role::other;
}

// The matcher takes at most this many joiners between two blocks.
constexpr std::size_t longestJoin = 4;

// The ASCII letters of the labels, in any case: "e?xt(?:ensi(?:o\u0301?|ó))?n?", "x", "int" and "anexo",
// with the accents dropped.
constexpr auto asciiLabels =
    std::to_array<std::string_view>({"x", "int", "anexo", "xt", "ext", "xtn", "extn", "xtensi", "extensi",
                                     "xtensio", "extensio", "xtensin", "extensin", "xtension", "extension"});
// The labels with letters beyond ASCII ("доб", full-width "ｅｘｔｎ") are shorter.
constexpr std::size_t longestLabel =
    std::ranges::max(asciiLabels, {}, [](std::string_view label) { return label.size(); }).size();

// A word of up to longestLabel letters, which is a label when its ASCII letters are one, or when it holds a
// label letter beyond ASCII (those labels are rare: such a word is taken for one).
class Word {
  public:
    bool empty() const { return letters_ == 0; }
    std::size_t letters() const { return letters_; }

    // Adds a letter, `ascii` or (0) one beyond ASCII; false once the word is longer than every label.
    bool add(const unsigned char ascii) {
        if (letters_ == longestLabel) return false;
        ++letters_;
        if (ascii == 0) {
            wide_ = true;
        } else {
            ascii_[asciiLength_++] = static_cast<char>(ascii | 0x20);  // lower case
        }
        return true;
    }

    bool isLabel() const {
        if (wide_) return true;
        const std::string_view letters(ascii_.data(), asciiLength_);
        return std::find(asciiLabels.begin(), asciiLabels.end(), letters) != asciiLabels.end();
    }

    void clear() {
        letters_ = asciiLength_ = 0;
        wide_ = false;
    }

  private:
    std::array<char, longestLabel> ascii_{};
    std::size_t letters_ = 0;
    std::size_t asciiLength_ = 0;
    bool wide_ = false;
};

}  // namespace

std::size_t fewestPhoneNumberDigits(const std::string& region) {
    static const std::map<std::string, std::size_t> fewest = fewestDigitsByRegion();
    const auto found = fewest.find(region);
    return found != fewest.end() ? found->second : 1;
}

bool holdsPhoneDigitRun(std::string_view text, std::size_t digits) {
    std::size_t run = 0;     // digits of the number being read, and the letters of its labels
    std::size_t gap = 0;     // characters since its last digit
    bool separated = false;  // a separator among them: no more blocks, only a label may follow
    bool marked = false;     // a label mark among them
    Word word;               // the word among them, which may be a label
    bool wordEnded = false;  // a character after the word: no second word may follow
    const auto endGap = [&] {
        gap = 0;
        separated = marked = wordEnded = false;
        word.clear();
    };
    for (std::size_t position = 0; position < text.size();) {
        Role role;
        std::size_t width = 1;
        const auto byte = static_cast<unsigned char>(text[position]);
        if (byte < 0x80) {
            role = asciiRoles[byte];
            ++position;
        } else {
            const utf8::Scalar scalar = utf8::decode(text, position);
            position += scalar.length;
            role = scalar.valid ? wideRole(scalar.value) : Role::joiner;
            // The matcher sees a space for every byte of an ill-formed sequence.
            if (!scalar.valid) width = scalar.length;
        }
        if (role == Role::digit) {
            const bool goesOn =
                run > 0 && (word.empty() ? marked || (gap <= longestJoin && !separated) : word.isLabel());
            run = goesOn ? run + word.letters() + 1 : 1;
            if (run >= digits) return true;
            endGap();
            continue;
        }
        if (run == 0) continue;
        switch (role) {
            case Role::letter:
                if (wordEnded || !word.add(byte < 0x80 ? byte : 0)) {
                    run = 0;
                    endGap();
                }
                break;
            case Role::labelMark:
                marked = true;
                gap += width;
                break;
            case Role::joiner:
            case Role::separator:
                gap += width;
                separated = separated || role == Role::separator;
                wordEnded = !word.empty();
                break;
            default:
                run = 0;
                endGap();
                break;
        }
    }
    return false;
}

}  // namespace nimbret
