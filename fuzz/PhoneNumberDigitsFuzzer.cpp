// Phone numbers in any text: the data detector, which spares libphonenumber's matcher the texts without a run
// of digits long enough for a number of its region, finds exactly what the matcher finds when it reads the
// whole text (with every ill-formed UTF-8 byte read as a space, as the detector hands it over).
//
// The first byte of the input chooses the region; the rest is the text.

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/language/PatternDataDetector.h"
#include "platform/text/UTF8.h"

namespace nimbret::fuzz {

namespace {

// Regions with long and short numbers, and with dialling rules that complete local numbers (AG, SM).
constexpr std::array<const char*, 8> regions{"US", "FR", "AG", "SM", "NU", "DE", "GB", "JP"};

std::string input(std::uint8_t region, std::string_view text) {
    return std::string{static_cast<char>(region)} + std::string(text);
}

std::vector<TextRange> matcherFinds(std::string_view text, const std::string& region) {
    std::string valid;
    for (std::size_t offset = 0; offset < text.size();) {
        const utf8::Scalar scalar = utf8::decode(text, offset);
        valid += scalar.valid ? text.substr(offset, scalar.length) : std::string(scalar.length, ' ');
        offset += scalar.length;
    }
    using i18n::phonenumbers::PhoneNumberMatcher;
    PhoneNumberMatcher matcher(*i18n::phonenumbers::PhoneNumberUtil::GetInstance(), valid, region,
                               PhoneNumberMatcher::VALID, std::numeric_limits<int>::max());
    std::vector<TextRange> found;
    i18n::phonenumbers::PhoneNumberMatch match;
    while (matcher.HasNext() && matcher.Next(&match)) {
        const auto start = static_cast<std::size_t>(match.start());
        found.push_back({start, start + static_cast<std::size_t>(match.length())});
    }
    return found;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("national", input(0, "Front desk: (650) 253-0000, fax 650.253.0001 ext. 12"));
    seeds.add("international", input(1, "+43 1110 or 00 44 20 7946 0958 or \uFF0B\uFF11 \uFF16\uFF15\uFF10"));
    seeds.add("local", input(2, "call 460-1234 before 3/4/2025, code 4821"));
    seeds.add("completed", input(3, "812345 or 0549 812345 x 7"));
    seeds.add("short", input(4, "4002, 7012 and 1,250.00"));
    seeds.add("keypad letters", input(0, "call 3101 ext. 12 or 31-01, int.,- 12 but not 2025 people"));
    seeds.add("ill-formed", input(5, "030\3771234 \342\200 (0)30 123\u2212456 78"));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    if (size < 1) return 0;
    const std::string region = fuzz::regions[data[0] % fuzz::regions.size()];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto detector = PatternDataDetector::create({DataKind::phoneNumber}, region);
    NIMBRET_PROMISE(detector != nullptr);
    std::vector<TextRange> found;
    for (const DataMatch& match : detector->matches(text)) found.push_back(match.range);
    NIMBRET_PROMISE(found == fuzz::matcherFinds(text, region));
    return 0;
}
