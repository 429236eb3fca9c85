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

// What a character is to the matcher's reading of a number: a digit, a character it takes between the digit
// blocks, or neither.
enum class Role { other, digit, joiner };

constexpr std::array<Role, 0x80> asciiRoles = [] {
    std::array<Role, 0x80> roles{};
    for (char c = '0'; c <= '9'; ++c) roles[static_cast<std::size_t>(c)] = Role::digit;
    roles['x'] = roles['X'] = Role::digit;
    for (char c : std::string_view(" -./()[]~")) roles[static_cast<std::size_t>(c)] = Role::joiner;
    return roles;
}();

// The joiners beyond ASCII.
constexpr std::u32string_view wideJoiners =
    U"\u00A0\u00AD\u200B\u2010\u2011\u2012\u2013\u2014\u2015\u2053\u2060\u2212\u223C\u3000\u30FC\uFF08\uFF09"
    U"\uFF0D\uFF0E\uFF0F\uFF3B\uFF3D\uFF5E";

Role wideRole(char32_t scalar) {
    if (isInClass(scalar, CharacterClass::decimalDigits)) return Role::digit;
    return wideJoiners.find(scalar) != std::u32string_view::npos ? Role::joiner : Role::other;
}

// The matcher takes at most this many joining characters between two blocks.
constexpr std::size_t longestJoin = 4;

}  // namespace

std::size_t fewestPhoneNumberDigits(const std::string& region) {
    static const std::map<std::string, std::size_t> fewest = fewestDigitsByRegion();
    const auto found = fewest.find(region);
    return found != fewest.end() ? found->second : 1;
}

bool holdsPhoneDigitRun(std::string_view text, std::size_t digits) {
    std::size_t run = 0;
    std::size_t join = 0;
    for (std::size_t position = 0; position < text.size();) {
        Role role;
        std::size_t joined = 1;
        const auto byte = static_cast<unsigned char>(text[position]);
        if (byte < 0x80) {
            role = asciiRoles[byte];
            ++position;
        } else {
            const utf8::Scalar scalar = utf8::decode(text, position);
            position += scalar.length;
            role = scalar.valid ? wideRole(scalar.value) : Role::joiner;
            // The matcher sees a space for every byte of an ill-formed sequence.
            if (!scalar.valid) joined = scalar.length;
        }
        if (role == Role::digit) {
            if (++run >= digits) return true;
            join = 0;
        } else if (role == Role::joiner && (join += joined) <= longestJoin) {
            continue;
        } else {
            run = 0;
        }
    }
    return false;
}

}  // namespace nimbret
