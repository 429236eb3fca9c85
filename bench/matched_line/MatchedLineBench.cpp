// MatchedLine.find over 10,000 unit texts of 1,600 characters, for a phone question (which makes the data
// detector on every call) and for a code question (patterns only).
//
// The texts are generated: notes-like lines of prose, some of them longer than 200 characters (scored
// sentence by sentence), markdown list items, "label: value" lines, phone numbers, dates, amounts and codes,
// in a fixed pseudo-random mix. Every call is one unit text, as recall makes it for each suggestion. The
// summary prints texts per second and the time of one request's 48 suggestions against its budget of 5 ms,
// with the load average and a digest of the lines found.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/passages/MatchedLineSearch.h"
#include "NimbretCore/passages/Question.h"
#include "platform/foundation/Hash.h"
#include "platform/text/Characters.h"

namespace {

using nimbret::MatchedLine;
using nimbret::Question;
namespace matchedLine = nimbret::matchedLine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t textCount = 10'000;
constexpr std::size_t textLength = 1'600;
constexpr std::size_t suggestionsPerRequest = 48;
constexpr double requestBudgetMilliseconds = 5;

// A fixed corpus: the standard generator with a fixed seed.
struct Random {
    std::mt19937_64 engine;
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

const std::vector<std::string> words{
    "the",     "meeting", "moved", "to",       "after",  "lunch",   "and",     "we",       "should",
    "bring",   "notes",   "from",  "last",     "review", "project", "budget",  "kitchen",  "garden",
    "plans",   "office",  "front", "desk",     "called", "about",   "parcel",  "delivery", "window",
    "printer", "second",  "floor", "landlord", "agreed", "repairs", "invoice", "schedule", "weekend",
};
const std::vector<std::string> specials{
    "Front desk: (650) 253-0000",
    "Call the landlord at 415-555-2671 before Friday",
    "Door code: 4821",
    "- **Gate code:** `7734#`",
    "Wi-Fi password:\nhunter22",
    "Network: HomeNet",
    "Dentist on March 3, 2025 at 10:30 am",
    "The deposit was $1,250.00 and the fee 40 USD",
    "Booking reference K7Q-2291, seat 12",
    "Meet at 221 Baker Street, Springfield",
    "ann.lee@example.org wrote the minutes",
};

std::string sentence(Random& random, std::size_t wordCount) {
    std::string text;
    for (std::size_t i = 0; i < wordCount; ++i) {
        if (!text.empty()) text += ' ';
        text += words[random.below(words.size())];
    }
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

std::string unitText(Random& random) {
    std::string text;
    while (text.size() < textLength) {
        switch (random.below(6)) {
            case 0:
                text += specials[random.below(specials.size())];
                break;
            case 1:
                text += "- " + sentence(random, 4 + random.below(6));
                break;
            case 2:  // a paragraph of several sentences, over 200 characters
                for (int i = 0; i < 4; ++i) text += sentence(random, 8 + random.below(6)) + " ";
                break;
            default:
                text += sentence(random, 6 + random.below(12));
        }
        text += '\n';
    }
    text.resize(textLength);
    return text;
}

const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = [] {
        Random random{std::mt19937_64(20240611)};
        std::vector<std::string> made;
        made.reserve(textCount);
        for (std::size_t i = 0; i < textCount; ++i) made.push_back(unitText(random));
        return made;
    }();
    return texts;
}

struct Asked {
    const char* name;
    Question question;
    std::vector<std::string> terms;
};

const std::vector<Asked>& questions() {
    static const std::vector<Asked> asked{
        {"phone", Question{{Question::Kind::phone}, {"front", "desk", "phone"}}, {"front", "desk"}},
        {"code", Question{{Question::Kind::number}, {"door", "code"}}, {"door", "code"}},
    };
    return asked;
}

struct Measured {
    double seconds = 0;
    std::size_t texts = 0;
    std::size_t found = 0;
};
std::map<std::string, Measured> measured;

void findLines(benchmark::State& state) {
    const Asked& asked = questions()[static_cast<std::size_t>(state.range(0))];
    const std::vector<std::string>& texts = corpus();
    Measured& total = measured[asked.name];
    for (auto _ : state) {
        std::size_t found = 0;
        const auto start = Clock::now();
        for (const std::string& text : texts) {
            if (matchedLine::find(text, asked.question, asked.terms)) ++found;
        }
        total.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        total.texts += texts.size();
        total.found = found;
        benchmark::DoNotOptimize(found);
    }
    state.counters["texts/s"] =
        benchmark::Counter(static_cast<double>(texts.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(asked.name);
}

// A digest of every line found for the question `name`, so that runs before and after a change of speed can
// show that they found the same lines.
std::size_t digestOfLines(const std::string& name) {
    const auto asked = std::find_if(questions().begin(), questions().end(),
                                    [&](const Asked& candidate) { return candidate.name == name; });
    std::size_t digest = 0;
    for (const std::string& text : corpus()) {
        const std::optional<MatchedLine> line = matchedLine::find(text, asked->question, asked->terms);
        nimbret::hashCombine(digest, line ? std::hash<MatchedLine>{}(*line) : 0);
    }
    return digest;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::size_t characters = 0;
    for (const std::string& text : corpus()) characters += nimbret::characterCount(text);
    for (std::size_t i = 0; i < questions().size(); ++i) {
        benchmark::RegisterBenchmark(("MatchedLine.find/" + std::string(questions()[i].name)).c_str(),
                                     findLines)
            ->Arg(static_cast<std::int64_t>(i))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("\nSummary: %zu unit texts, %.0f characters each on average, one thread, load average %.2f\n",
                textCount, static_cast<double>(characters) / textCount, load[0]);
    for (const auto& [name, total] : measured) {
        if (total.texts == 0) continue;
        const double perText = total.seconds / static_cast<double>(total.texts);
        const double request = perText * suggestionsPerRequest * 1000;
        std::printf(
            "  %-5s question: %.0f texts/s, a line found in %zu of %zu texts; %zu suggestions %.2f ms "
            "(budget %.0f ms, budget / measured = %.1f)\n",
            name.c_str(), 1 / perText, total.found, textCount, suggestionsPerRequest, request,
            requestBudgetMilliseconds, requestBudgetMilliseconds / request);
        std::printf("        lines found: digest %016zx\n", digestOfLines(name));
    }
    return 0;
}
