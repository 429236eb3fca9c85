// Passage cutting over generated unit texts of 1,600 characters (a request's 48 suggestions at a time) and
// over single texts of 16,000 to 1,600,000 characters, against the sentence segmentation of the same texts,
// the one pass over the text that cutting cannot do without.
//
// The texts are notes-like prose: paragraphs of several sentences, list lines, a few long lines without white
// space (links) and some emoji, in a fixed pseudo-random mix. The summary prints characters per second of
// both sides, the ratio cutting / segmentation for each size (which stays about flat when cutting is linear
// in the text) and the time to cut one request's 48 unit texts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/passages/PassageCutting.h"
#include "platform/text/Characters.h"
#include "platform/text/Paragraphs.h"
#include "platform/text/Sentences.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t unitCharacters = 1'600;
constexpr std::size_t unitCount = 480;  // ten requests of 48 suggestions
constexpr std::size_t suggestionsPerRequest = 48;
const std::vector<std::size_t> longSizes{16'000, 160'000, 1'600'000};

struct Random {
    std::mt19937_64 engine;
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

const std::vector<std::string> words{
    "the",      "meeting", "moved",   "to",      "after",    "lunch",   "and",       "we",         "should",
    "bring",    "notes",   "from",    "last",    "review",   "project", "budget",    "kitchen",    "garden",
    "plans",    "office",  "front",   "desk",    "called",   "about",   "parcel",    "window",     "printer",
    "landlord", "agreed",  "repairs", "invoice", "schedule", "weekend", "caf\u00e9", "\U0001F600",
};

std::string sentence(Random& random, std::size_t wordCount) {
    std::string text;
    for (std::size_t i = 0; i < wordCount; ++i) {
        if (!text.empty()) text += ' ';
        text += words[random.below(words.size())];
    }
    if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

// Text of about `characters` characters (whole lines, so a little more).
std::string prose(Random& random, std::size_t characters) {
    std::string text;
    std::size_t count = 0;
    while (count < characters) {
        std::string line;
        switch (random.below(8)) {
            case 0:
                line = "- " + sentence(random, 4 + random.below(6));
                break;
            case 1:  // a link: a long run without white space
                line = "https://example.org/" + std::string(200 + random.below(600), 'x');
                break;
            default:  // a paragraph of several sentences
                for (std::size_t i = 0, n = 2 + random.below(6); i < n; ++i) {
                    line += sentence(random, 6 + random.below(14)) + " ";
                }
        }
        count += nimbret::characterCount(line) + 1;
        text += line + "\n";
    }
    return text;
}

struct Corpus {
    std::vector<std::string> units;
    std::vector<std::string> longTexts;
};

const Corpus& corpus() {
    static const Corpus made = [] {
        Random random{std::mt19937_64(20261216)};
        Corpus c;
        for (std::size_t i = 0; i < unitCount; ++i) {
            c.units.push_back(
                std::string(nimbret::characterPrefix(prose(random, unitCharacters), unitCharacters)));
        }
        for (std::size_t size : longSizes) c.longTexts.push_back(prose(random, size));
        return c;
    }();
    return made;
}

struct Measured {
    double seconds = 0;
    std::size_t characters = 0;
    std::size_t passages = 0;
    std::size_t runs = 0;
};
// Keyed by "<size> cut" and "<size> sentences".
std::map<std::pair<std::size_t, bool>, Measured> measured;

const nimbret::Item item{};
const nimbret::Unit unit{};

std::size_t cut(const std::string& text) {
    return nimbret::passages(text, item, unit, std::nullopt, nimbret::Date()).size();
}

// The sentence pass of the same text, paragraph by paragraph as cutting makes it.
std::size_t segment(const std::string& text) {
    std::size_t count = 0;
    for (const nimbret::Paragraph& paragraph : nimbret::paragraphs(text)) {
        count += nimbret::sentenceRanges(paragraph.contents.of(text)).size();
    }
    return count;
}

std::vector<const std::string*> textsOf(std::size_t size) {
    std::vector<const std::string*> texts;
    if (size == unitCharacters) {
        for (const std::string& text : corpus().units) texts.push_back(&text);
    } else {
        for (std::size_t i = 0; i < longSizes.size(); ++i) {
            if (longSizes[i] == size) texts.push_back(&corpus().longTexts[i]);
        }
    }
    return texts;
}

void run(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool cutting = state.range(1) != 0;
    const std::vector<const std::string*> texts = textsOf(size);
    std::size_t characters = 0;
    for (const std::string* text : texts) characters += nimbret::characterCount(*text);
    Measured& total = measured[{size, cutting}];
    for (auto _ : state) {
        std::size_t produced = 0;
        const auto start = Clock::now();
        for (const std::string* text : texts) produced += cutting ? cut(*text) : segment(*text);
        total.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        total.characters += characters;
        total.passages = produced;
        ++total.runs;
        benchmark::DoNotOptimize(produced);
    }
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(characters), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<std::size_t> sizes{unitCharacters};
    sizes.insert(sizes.end(), longSizes.begin(), longSizes.end());
    for (std::size_t size : sizes) {
        for (int cutting : {1, 0}) {
            const std::string name =
                std::string(cutting ? "passages" : "sentences") + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), run)
                ->Args({static_cast<std::int64_t>(size), cutting})
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nSummary: cutting against the sentence pass of the same texts, one thread\n");
    for (std::size_t size : sizes) {
        const Measured& cutTotal = measured[{size, true}];
        const Measured& sentenceTotal = measured[{size, false}];
        if (cutTotal.runs == 0 || sentenceTotal.runs == 0) continue;
        const double cutRate = static_cast<double>(cutTotal.characters) / cutTotal.seconds;
        const double sentenceRate = static_cast<double>(sentenceTotal.characters) / sentenceTotal.seconds;
        const std::size_t textCount = textsOf(size).size();
        std::printf(
            "  %zu text(s) of %zu characters: cutting %.2f M chars/s (%zu passages), sentences %.2f M "
            "chars/s; cutting / sentences = %.2f\n",
            textCount, size, cutRate / 1e6, cutTotal.passages, sentenceRate / 1e6, sentenceRate / cutRate);
        if (size == unitCharacters) {
            const double perText = cutTotal.seconds / static_cast<double>(cutTotal.runs * textCount);
            std::printf("  one request's %zu unit texts cut in %.2f ms\n", suggestionsPerRequest,
                        perText * suggestionsPerRequest * 1000);
        }
    }
    return 0;
}
