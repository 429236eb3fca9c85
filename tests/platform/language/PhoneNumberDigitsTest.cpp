#include "platform/language/PhoneNumberDigits.h"

#include <gtest/gtest.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/language/PatternDataDetector.h"
#include "platform/text/UTF8.h"

namespace nimbret {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

std::vector<std::string> detected(const DataDetector& detector, std::string_view text) {
    std::vector<std::string> found;
    for (const DataMatch& match : detector.matches(text)) found.emplace_back(match.range.of(text));
    return found;
}

// What libphonenumber's matcher finds in valid UTF-8 by itself, every run of digits parsed.
std::vector<std::string> matcherFinds(const std::string& text, const std::string& region) {
    PhoneNumberMatcher matcher(*PhoneNumberUtil::GetInstance(), text, region, PhoneNumberMatcher::VALID,
                               std::numeric_limits<int>::max());
    std::vector<std::string> found;
    PhoneNumberMatch match;
    while (matcher.HasNext() && matcher.Next(&match)) found.push_back(match.raw_string());
    return found;
}

std::unique_ptr<PatternDataDetector> phones(const std::string& region) {
    return PatternDataDetector::create({DataKind::phoneNumber}, region);
}

// What the detector found in each of these before texts without a long enough run of digits were spared the
// matcher; the shortest numbers of each region (at the bound) among them.
TEST(PhoneNumberDigits, TheDetectorStillFindsEveryFormat) {
    struct Case {
        const char* region;
        std::string text;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases{
        {"US", "call +1 650-253-0000 now", {"+1 650-253-0000"}},
        {"US", "call +44 20 7946 0958 now", {"+44 20 7946 0958"}},
        {"US", "call 011 44 20 7946 0958 now", {"011 44 20 7946 0958"}},
        {"US", "call 1-650-253-0000 now", {"1-650-253-0000"}},
        {"US", "call 650 253 0000 now", {"650 253 0000"}},
        {"US", "call 650.253.0000 now", {"650.253.0000"}},
        {"US", "call 650-253-0000 now", {"650-253-0000"}},
        {"US", "call (650) 253-0000 now", {"(650) 253-0000"}},
        {"US", "call [650] 253/0000 now", {"[650] 253/0000"}},
        {"US", "call 6502530000 now", {"6502530000"}},
        {"US", "call 650    253 0000 now", {"650    253 0000"}},
        {"US", "call 650\u00A0253\u20130000 now", {"650\u00A0253\u20130000"}},
        {"US",
         "call \uFF0B\uFF11 \uFF16\uFF15\uFF10 \uFF12\uFF15\uFF13 \uFF10\uFF10\uFF10\uFF10 now",
         {"\uFF0B\uFF11 \uFF16\uFF15\uFF10 \uFF12\uFF15\uFF13 \uFF10\uFF10\uFF10\uFF10"}},
        {"US", "call 650-253-0000 ext. 123 now", {"650-253-0000 ext. 123"}},
        {"US", "call 650-253-0000 x123 now", {"650-253-0000 x123"}},
        {"US", "call 650-253-0000 extension 12", {"650-253-0000 extension 12"}},
        {"US", "tel:+1-650-253-0000;ext=77", {"+1-650-253-0000;ext=77"}},
        {"US", "call 650 253 0000#", {"650 253 0000"}},
        {"US", "+1 650 253 0000 and +1 415 555 2671", {"+1 650 253 0000", "+1 415 555 2671"}},
        {"US", "call +683 4002 now", {"+683 4002"}},
        {"US", "call +49 30 1234 now", {"+49 30 1234"}},
        {"US", "call +43 1110 now", {"+43 1110"}},
        {"US", "call +49 1640 now", {"+49 1640"}},
        {"US", "call +98 9601 or 1,250.00", {"+98 9601"}},
        {"US", "call 650-253\3770000 now", {"650-253\3770000"}},  // ill-formed bytes read as spaces
        {"US", "call 650-253\342\2000000 now", {"650-253\342\2000000"}},
        {"GB", "ring 020 7946 0958 or 07700 900123", {"020 7946 0958"}},
        {"GB", "ring +44 (0)20 7946 0958", {"+44 (0)20 7946 0958"}},
        {"DE", "call 030 1234 now", {"030 1234"}},
        {"DE", "call (0)30 123 456 78 now", {"(0)30 123 456 78"}},
        {"FR", "appelez le 01 23 45 67 89", {"01 23 45 67 89"}},
        {"JP", "call 03-1234-5678", {"03-1234-5678"}},
        {"IN", "call 98765 43210", {"98765 43210"}},
        // Local numbers that the region's dialling rules complete, and the shortest numbers of all.
        {"AG", "call 460-1234 now", {"460-1234"}},
        {"AG", "call 268 460 1234", {"268 460 1234"}},
        {"SM", "call 812345 now", {"812345"}},
        {"SM", "call 0549 812345", {"0549 812345"}},
        {"NU", "call 4002 now", {"4002"}},
        // The letters of an extension's label, read as keypad digits (310-1398) once the extension's digits
        // follow.
        {"US", "call 3101 ext. 12", {"3101 ext"}},
        {"US", "call 31-01          int.,- 12", {"31-01          int"}},
        {"US", "PkFR(65050).\275\275\275\275\2752.3101 ext. 12", {"3101 ext"}},
        // A label allows any number of spaces around it.
        {"NU", "call 7    ~   770 now", {"7    ~   770"}},
    };
    for (const Case& c : cases) {
        const auto detector = phones(c.region);
        ASSERT_TRUE(detector);
        EXPECT_EQ(detected(*detector, c.text), c.found) << c.region << " " << c.text;
    }
}

// Texts whose digits and words stand apart are still spared the matcher.
TEST(PhoneNumberDigits, WordsBesideDigitsAreNoNumber) {
    const std::size_t fewest = fewestPhoneNumberDigits("US");
    ASSERT_LE(fewest, 7u);  // 310-1398 is a number there
    for (const std::string text : {"in 2025 people came", "from 2019 to 2020", "3101 ext", "3101 ext ext 12",
                                   "ext. 3101", "12 extensions, 3 of them", "3101; ext. 12"}) {
        EXPECT_FALSE(holdsPhoneDigitRun(text, fewest)) << text;
        EXPECT_EQ(matcherFinds(text, "US"), std::vector<std::string>{}) << text;
    }
}

// Every character either joins digit blocks for the matcher as for the detector, or for neither; every
// decimal digit counts for both. With numbers of 6 digits and more (France's, and "+43 1110"), a joiner the
// detector missed would split "+43 1?110" into runs too short for a number, so that it finds nothing where
// the matcher finds +43 1110; a digit it missed would do the same to "+43 111?". Checks the scalars from
// `first` to `last`.
void expectNoScalarLeftOut(char32_t first, char32_t last) {
    ASSERT_TRUE(phones("FR"));  // also quiets the library's log of unparsable candidates
    const std::size_t fewest = fewestPhoneNumberDigits("FR");
    ASSERT_EQ(fewest, 6u);
    ASSERT_EQ(matcherFinds("+43 1110", "FR"), std::vector<std::string>{"+43 1110"});
    for (char32_t scalar = first; scalar <= last; ++scalar) {
        if (scalar >= 0xD800 && scalar < 0xE000) continue;
        std::string character;
        utf8::append(character, scalar);
        for (const std::string& text : {"+43 1" + character + "110", "+43 111" + character}) {
            if (holdsPhoneDigitRun(text, fewest)) continue;
            EXPECT_EQ(matcherFinds(text, "FR"), std::vector<std::string>{})
                << "U+" << std::hex << static_cast<std::uint32_t>(scalar) << " in " << text;
        }
    }
}

// The blocks where the matcher's punctuation and most digits lie: ASCII and Latin-1, Arabic and Devanagari
// digits, general punctuation, mathematical operators, CJK symbols and kana, half- and full-width forms.
TEST(PhoneNumberDigits, NoCharacterTheMatcherReadsIsLeftOut) {
    expectNoScalarLeftOut(0x0001, 0x00FF);
    expectNoScalarLeftOut(0x0660, 0x06FF);
    expectNoScalarLeftOut(0x0966, 0x096F);
    expectNoScalarLeftOut(0x2000, 0x22FF);
    expectNoScalarLeftOut(0x3000, 0x30FF);
    expectNoScalarLeftOut(0xFF00, 0xFFEF);
    // At most four joiners between two blocks.
    const std::size_t fewest = fewestPhoneNumberDigits("FR");
    for (std::size_t spaces = 1; spaces <= 6; ++spaces) {
        const std::string text = "+43 1" + std::string(spaces, ' ') + "110";
        EXPECT_EQ(holdsPhoneDigitRun(text, fewest), !matcherFinds(text, "FR").empty()) << spaces;
    }
}

// Every scalar of the first two planes, where every decimal digit lies.
TEST(PhoneNumberDigitsSlowTest, NoScalarTheMatcherReadsIsLeftOut) {
    expectNoScalarLeftOut(0x0001, 0x1FFFF);
}

// The example numbers of every region and kind, written every way, are found as the matcher finds them.
TEST(PhoneNumberDigits, EveryRegionsExampleNumbersAreFound) {
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    std::set<std::string> regions;
    util.GetSupportedRegions(&regions);
    ASSERT_GT(regions.size(), 200u);
    for (const std::string& region : regions) {
        const auto detector = phones(region);
        ASSERT_TRUE(detector) << region;
        std::set<PhoneNumberUtil::PhoneNumberType> types;
        util.GetSupportedTypesForRegion(region, &types);
        for (const PhoneNumberUtil::PhoneNumberType type : types) {
            PhoneNumber number;
            if (!util.GetExampleNumberForType(region, type, &number)) continue;
            for (const auto format :
                 {PhoneNumberUtil::NATIONAL, PhoneNumberUtil::INTERNATIONAL, PhoneNumberUtil::E164}) {
                std::string written;
                util.Format(number, format, &written);
                const std::string text = "call " + written + " now";
                EXPECT_EQ(detected(*detector, text), matcherFinds(text, region)) << region << " " << text;
            }
        }
    }
}

}  // namespace
}  // namespace nimbret
