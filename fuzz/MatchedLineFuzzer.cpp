// The matched line of any text, as the recall pipeline looks for it in the user's documents, notes and
// messages: for every question, what it finds is made of segments that are not empty, plain and emphasised
// segments alternate within a line, shown lines are separated by single line-feed segments (at most two
// lines), and each shown line holds at most 140 characters of its line besides its ellipses.
//
// The first byte of the input chooses the question's kinds, the second its words; the rest is the text.

#include <array>

#include "NimbretCore/passages/MatchedLineSearch.h"
#include "NimbretCore/passages/Question.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/Characters.h"

namespace nimbret::fuzz {

namespace {

constexpr std::array<const char*, 8> questionWords{"wifi",    "password", "door", "code",
                                                   "network", "account",  "desk", "routing"};

Question questionOf(std::uint8_t kinds, std::uint8_t words) {
    Question question;
    for (std::size_t i = 0; i < allQuestionKinds.size(); ++i) {
        if (kinds & (1u << i)) question.kinds.insert(allQuestionKinds[i]);
    }
    for (std::size_t i = 0; i < questionWords.size(); ++i) {
        if (words & (1u << i)) question.words.emplace_back(questionWords[i]);
    }
    return question;
}

std::string input(std::uint8_t kinds, std::uint8_t words, std::string_view text) {
    return std::string{static_cast<char>(kinds), static_cast<char>(words)} + std::string(text);
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("wifi", input(0x20, 0x03, "House notes\nWi-Fi password:\nhunter22\n- **Door code:** `4821`"));
    seeds.add("network", input(0x00, 0x11, "SSID: Upstairs\nNetwork: HomeNet\nPassword: correct horse"));
    seeds.add("phone", input(0x02, 0x40, "Front desk: (650) 253-0000\nFax 650 253 0001 or desk@example.org"));
    seeds.add("dates", input(0x3F, 0x00,
                             "Dentist on March 3, 2025 at 10:30 am, 221 Baker Street, Springfield. The fee "
                             "is $40 or 40 USD, reference K7Q-2291, and the card must come along as well, "
                             "with the form that the office sent last week to the old address in town."));
    seeds.add("ill-formed", input(0x21, 0x0C, "\xFF Code: \xC3\x28 12\xE2\x80\n\u2028e\u0301 4821\r\n#"));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    if (size < 2) return 0;
    const Question question = fuzz::questionOf(data[0], data[1]);
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::optional<MatchedLine> line = matchedLine::find(text, question, {"door", "HomeNet", "ab"});
    if (!line) return 0;
    NIMBRET_PROMISE(!line->segments.empty());
    std::size_t lineFeeds = 0;
    std::size_t shown = 0;
    const MatchedLine::Segment* previous = nullptr;
    for (const MatchedLine::Segment& segment : line->segments) {
        NIMBRET_PROMISE(!segment.text.empty());
        if (segment.text == "\n" && !segment.emphasized) {
            NIMBRET_PROMISE(previous != nullptr && previous->text != "\n");
            ++lineFeeds;
            shown = 0;
            previous = &segment;
            continue;
        }
        NIMBRET_PROMISE(segment.text.find('\n') == std::string::npos);
        const bool closingEllipsis = segment.text == "\u2026" && !segment.emphasized;
        if (previous && previous->text != "\n" && !closingEllipsis) {
            NIMBRET_PROMISE(previous->emphasized != segment.emphasized);
        }
        shown += characterCount(segment.text);
        NIMBRET_PROMISE(shown <= 142);
        previous = &segment;
    }
    NIMBRET_PROMISE(previous->text != "\n" || previous->emphasized);
    NIMBRET_PROMISE(lineFeeds <= 1);
    return 0;
}
