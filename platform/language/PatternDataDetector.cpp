/*
 * Finds phone numbers, postal addresses and dates in a text and returns one ordered list of ranges
 * without overlaps. Dates and addresses come from regular expressions assembled from string
 * fragments and compiled into a shared static; phone numbers come from libphonenumber. Failures
 * surface in create(), which checks the patterns and the library for the requested kinds, so
 * matches() can use them unchecked. Each kind has its own pass in matches(), and conflicts between
 * kinds are left to withoutOverlaps() at the end.
 */
#include "platform/language/PatternDataDetector.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/language/PhoneNumberDigits.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

// Pieces of the date patterns. Full month and weekday names match in any case; abbreviations only
// capitalised, so that "sat" or "mar" in running text is no date.
const std::string month =
    "(?:(?i:january|february|march|april|may|june|july|august|september|october|november|december)"
    "|(?:Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sept|Sep|Oct|Nov|Dec)\\.?)";
const std::string weekday =
    "(?:(?i:monday|tuesday|wednesday|thursday|friday|saturday|sunday)"
    "|(?:Mon|Tues|Tue|Wed|Thurs|Thur|Thu|Fri|Sat|Sun)\\.?)";
// Used where a weekday stands without a month, so "Sat" counts in "Sat, March 3" but not alone.
const std::string fullWeekday = "(?i:monday|tuesday|wednesday|thursday|friday|saturday|sunday)";
// Accepts 1 to 31 whatever the month.
const std::string dayOfMonth = "(?:3[01]|[12]\\d|0?[1-9])(?:st|nd|rd|th)?";
// Limited to 1800-2999, so that other numbers after a month are not taken for a year.
const std::string year = "(?:1[89]\\d{2}|2\\d{3})";
const std::string meridiem = "(?i:a\\.m\\.|p\\.m\\.|am|pm)";
const std::string clock = "(?:(?:[01]?\\d|2[0-3]):[0-5]\\d(?::[0-5]\\d)?(?:\\s?" + meridiem + ")?)";
const std::string time = "(?:" + clock + "|(?:1[0-2]|0?[1-9])\\s?" + meridiem + "|(?i:noon|midnight))";
const std::string timeSuffix = "(?:,?\\s+(?:(?i:at)\\s+)?" + time + ")?";
// These two guards look at neighbouring letters and digits without consuming them, so they never
// widen a match; "Sundays" fails because an "s" follows the weekday.
const std::string before = "(?<![\\p{L}\\p{N}])";
const std::string after = "(?![\\p{L}\\p{N}])";
// Serves for both day and month, since either may come first; plausibleNumericDate() later rejects
// pairs where neither can be a month.
const std::string numericPart = "(?:3[01]|[12]\\d|0?[1-9])";

// Several patterns may hit the same date, and their order does not matter because matches() sorts
// and joins the pieces. In the dotted and dashed form, \1 demands the same separator twice, so
// "03.04-2025" fails. That group must stay the first capturing one in its pattern, which is why
// the fragments use only non-capturing groups.
const std::vector<std::string>& datePatterns() {
    static const std::vector<std::string> patterns{
        // March 3, 2025 / Tuesday, March 3
        before + "(?:" + weekday + ",?\\s+)?" + month + "\\s+" + dayOfMonth + "(?:,?\\s+" + year + ")?" +
            after + timeSuffix,
        // 3 March 2025 / Tue 3rd of March
        before + "(?:" + weekday + ",?\\s+)?" + dayOfMonth + "\\s+(?:(?i:of)\\s+)?" + month + "(?:,?\\s+" +
            year + ")?" + after + timeSuffix,
        // March 2025
        before + month + "\\s+" + year + after,
        // next Friday / Friday at 3pm / tomorrow
        before + "(?:(?i:next|last|this)\\s+)?" + fullWeekday + after + timeSuffix,
        before + "(?i:today|tomorrow|yesterday|tonight)" + after + timeSuffix,
        // 2025-03-04, 3/4/2025, 3/4/25, 03.04.2025, 03-04-2025
        before + year + "-(?:1[0-2]|0?[1-9])-" + numericPart + "(?:T" + clock + ")?" + after + timeSuffix,
        before + numericPart + "/" + numericPart + "/(?:" + year + "|\\d{2})" + after + timeSuffix,
        before + numericPart + "([.-])" + numericPart + "\\1" + year + after + timeSuffix,
        // 3:30 pm / 3pm / at 10:30
        before + "(?:" + clock + "\\s?" + meridiem + "|(?:1[0-2]|0?[1-9])\\s?" + meridiem + ")" +
            "(?![\\p{L}])",
        "(?<=\\b(?i:at) )" + clock + after,
    };
    return patterns;
}

// Only the house number, one street word and the street type are required. In "221 Baker Street,
// Springfield, IL 62701" those cover "221 Baker Street"; the optional tail then takes ",
// Springfield" as city, ", IL" as region and " 62701" as postcode.
const std::string& addressPattern() {
    static const std::string pattern = [] {
        // Demanding a capital or an ordinal such as "42nd" keeps "5 minutes down the road" from
        // matching.
        const std::string word = "(?:\\p{Lu}[\\p{L}'\u2019.-]*|\\d{1,3}(?:st|nd|rd|th))";
        const std::string streetType =
            "(?i:street|st|avenue|ave|road|rd|boulevard|blvd|lane|ln|drive|dr|court|ct|place|pl|terrace|ter|"
            "way|"
            "parkway|pkwy|highway|hwy|circle|cir|square|sq|trail|trl|alley|row|close|crescent|cres|plaza|"
            "loop|"
            "pike|walk)\\.?";
        const std::string direction = "(?:North|South|East|West|[NSEW]\\.?)";
        // The lookahead stops a quadrant from being cut out of a longer word, such as the "N" of
        // "Near".
        const std::string quadrant = "(?:\\s+(?:NW|NE|SW|SE|N|S|E|W)(?![\\p{L}\\p{N}]))?";
        const std::string unit =
            "(?:,?\\s+(?:Apt|Apartment|Suite|Ste|Unit|Floor|Fl|Room|Rm|#)\\.?\\s*#?[\\p{L}\\p{N}-]+)?";
        const std::string city = "\\p{Lu}[\\p{L}'\u2019.-]*(?:\\s\\p{Lu}[\\p{L}'\u2019.-]*){0,2}";
        const std::string region = "(?:[A-Z]{2}(?![\\p{L}\\p{N}])|" + city + ")";
        const std::string postcode = "(?:\\d{5}(?:-\\d{4})?)";
        // The lazy repeat of street words tries the nearest street type first.
        return "(?<![\\p{L}\\p{N}])\\d{1,6}[A-Za-z]?(?:-\\d{1,4})?\\s+(?:" + direction + "\\s+)?" + word +
               "(?:\\s+" + word + "){0,3}?\\s+" + streetType + "(?![\\p{L}\\p{N}])" + quadrant + unit +
               "(?:,\\s*" + city + ")?(?:,?\\s+" + region + ")?(?:,?\\s+" + postcode + "(?![\\p{N}]))?";
    }();
    return pattern;
}

// A pattern that fails to compile is still stored here; create() asks isValid() before handing out
// a detector.
struct Compiled {
    std::vector<Regex> dates;
    Regex address;
};

// The first call compiles both kinds, even if only one is wanted. Initialisation of the static
// runs once even when threads race for it.
const Compiled& compiled() {
    static const Compiled patterns = [] {
        Compiled c{{}, Regex(addressPattern())};
        for (const std::string& pattern : datePatterns()) c.dates.emplace_back(pattern);
        return c;
    }();
    return patterns;
}

// A numeric date needs a month among its first two parts ("13/25/2025" is none).
bool plausibleNumericDate(std::string_view text) {
    // For "13/25/2025" the parts are 13 and 25, both above 12, so it is rejected; "2025-03-04"
    // passes through its 3.
    unsigned parts[2] = {0, 0};
    std::size_t part = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (part < 2) parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
        } else if (c == '/' || c == '.' || c == '-') {
            ++part;
        } else {
            break;
        }
    }
    // Fewer than two separators means the piece is not a numeric date: "3 March" stops at the
    // space and "10:30" at the colon, and both pass.
    return part < 2 || parts[0] <= 12 || parts[1] <= 12;
}

// The length check also turns numeric areas such as "419" into "US", not just an empty country.
std::string localeRegion() {
    const char* country = icu::Locale::getDefault().getCountry();
    return country && std::strlen(country) == 2 ? std::string(country) : std::string("US");
}

// Dereferences the instance, so it may be called only after create() has found GetInstance()
// non-null.
const PhoneNumberUtil& phoneNumbers() {
    static const PhoneNumberUtil* util = [] {
        PhoneNumberUtil* instance = PhoneNumberUtil::GetInstance();
        // The library reports unparsable candidates on stderr by default; they are expected here.
        if (instance) instance->SetLogger(new i18n::phonenumbers::NullLogger());
        return instance;
    }();
    return *util;
}

// `text` with every ill-formed UTF-8 subpart overwritten by spaces of the same length, so that libphonenumber
// sees valid UTF-8 at unchanged offsets.
std::string validAtSameOffsets(std::string_view text) {
    std::string out(text);
    for (std::size_t offset = 0; offset < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, offset);
        // Padding to equal length lets a match position in the copy serve as a position in the
        // caller's text.
        if (!scalar.valid) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(offset), scalar.length, ' ');
        offset += scalar.length;
    }
    return out;
}

bool containsDecimalDigit(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const char32_t scalar = utf8::next(text, position);
        if (scalar < 0x80 ? scalar >= '0' && scalar <= '9'
                          : isInClass(scalar, CharacterClass::decimalDigits)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<PatternDataDetector> PatternDataDetector::create(std::set<DataKind> kinds,
                                                                 std::string region) {
    if (kinds.contains(DataKind::date)) {
        for (const Regex& regex : compiled().dates) {
            if (!regex.isValid()) return nullptr;
        }
    }
    if (kinds.contains(DataKind::address) && !compiled().address.isValid()) return nullptr;
    // Runs before the metadata check below, so a region taken from the locale is validated too.
    if (region.empty()) region = localeRegion();
    if (kinds.contains(DataKind::phoneNumber)) {
        // Asks the library directly because phoneNumbers() would dereference a null instance.
        if (!PhoneNumberUtil::GetInstance()) return nullptr;
        // A region the library has no metadata for would find nothing; the default region serves better.
        if (phoneNumbers().GetCountryCodeForRegion(region) == 0) region = "US";
    }
    return std::unique_ptr<PatternDataDetector>(new PatternDataDetector(std::move(kinds), std::move(region)));
}

PatternDataDetector::PatternDataDetector(std::set<DataKind> kinds, std::string region)
    : kinds_(std::move(kinds)), region_(std::move(region)) {
    // Reads the members, as the parameters have already been moved from.
    if (kinds_.contains(DataKind::phoneNumber)) fewestPhoneDigits_ = fewestPhoneNumberDigits(region_);
}

// The passes append phone numbers, addresses, then dates. The final call restores text order
// across kinds and, for identical ranges, its stable sort lets the earlier pass win, so a phone
// number beats a date.
std::vector<DataMatch> PatternDataDetector::matches(std::string_view text) const {
    std::vector<DataMatch> found;
    if (text.empty()) return found;
    // Phone numbers and addresses are made of decimal digits (digit blocks, a house number): a text without a
    // run of digits long enough for a phone number is spared the phone matcher, and one without a digit the
    // address pattern, the costliest passes of all.
    if (kinds_.contains(DataKind::phoneNumber) && holdsPhoneDigitRun(text, fewestPhoneDigits_)) {
        const std::string valid = validAtSameOffsets(text);
        // The last argument is how many failed candidates the matcher tolerates before giving up;
        // the maximum keeps it going through long texts full of other numbers.
        PhoneNumberMatcher matcher(phoneNumbers(), valid, region_, PhoneNumberMatcher::VALID,
                                   std::numeric_limits<int>::max());
        PhoneNumberMatch match;
        while (matcher.HasNext() && matcher.Next(&match)) {
            const auto start = static_cast<std::size_t>(match.start());
            found.push_back(
                {DataKind::phoneNumber, {start, start + static_cast<std::size_t>(match.length())}});
        }
    }
    if (kinds_.contains(DataKind::address) && containsDecimalDigit(text)) {
        for (const Regex::Match& match : compiled().address.allMatches(text)) {
            found.push_back({DataKind::address, match.range});
        }
    }
    if (kinds_.contains(DataKind::date)) {
        // Date pieces found by several patterns overlap; each run of overlapping pieces is one date.
        std::vector<TextRange> pieces;
        for (const Regex& regex : compiled().dates) {
            for (const Regex::Match& match : regex.allMatches(text)) {
                const std::string_view piece = match.range.of(text);
                if (!piece.empty() && piece[0] >= '0' && piece[0] <= '9' && !plausibleNumericDate(piece))
                    continue;
                pieces.push_back(match.range);
            }
        }
        // The joining loop compares a piece only with the last date, so the pieces must come in
        // order of start.
        std::sort(pieces.begin(), pieces.end(), [](const TextRange& a, const TextRange& b) {
            return a.begin < b.begin || (a.begin == b.begin && a.end > b.end);
        });
        for (const TextRange& piece : pieces) {
            // In "next Friday, March 3" the pieces 0-11 and 5-20 join into 0-20. The kind check
            // keeps a date from extending a phone number or address found earlier, and pieces that
            // merely touch stay separate.
            if (!found.empty() && found.back().kind == DataKind::date &&
                piece.begin < found.back().range.end) {
                found.back().range.end = std::max(found.back().range.end, piece.end);
            } else {
                found.push_back({DataKind::date, piece});
            }
        }
    }
    // One match per stretch of text.
    return withoutOverlaps(std::move(found));
}

}  // namespace nimbret
