// Typed-search latency over a generated corpus of plain-text documents that index to 100,000 units with the
// hashing embedder, beside a Recoll query of the same words on the same files in the same run:
// - the corpus: documents of three paragraphs (three units each) of words drawn from 5,000 words of the
//   English word list, every paragraph holding one made-up word that no other paragraph has;
// - ours: the files scanned and indexed by the indexer into a fresh store, then each query searched as the
//   engine searches a "search" request without a token (a trace bound, limit 10);
// - Recoll: `recollindex` over the same folder in a temporary configuration folder, then each query run as
//   `recoll -t -c <config> -q <words>`, which includes starting the program, as a typed search in Recoll
//   does from the command line.
// Each query is a phrase of five words of one paragraph: four common words and the paragraph's distinctive
// word. Prints p50 and p95 of
// both, the ratio of the p50s (below 1 means ours is faster), and how often each found the document first.
//
//     build/bin/search_bench [queries]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/Indexer.h"
#include "NimbretCore/recall/Search.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/log/Log.h"
#include "support/CommandOutput.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;
namespace fs = std::filesystem;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr std::size_t kUnits = 100'000;
constexpr std::size_t kParagraphs = 3;
constexpr int kQueries = 200;
constexpr int kWarmUp = 5;
constexpr int kDimension = 768;

constexpr std::size_t kVocabulary = 5000;
// The English word list of the Debian package wamerican, which scripts/setup installs.
constexpr const char* kWordList = "/usr/share/dict/american-english";

// The common words of the corpus: kVocabulary lower-case words of 4 to 10 letters from the word list, the
// same on every run.
std::vector<std::string> commonWords() {
    std::vector<std::string> words;
    std::ifstream list(kWordList);
    for (std::string line; std::getline(list, line);) {
        if (line.size() >= 4 && line.size() <= 10 &&
            std::all_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            words.push_back(line);
    }
    if (words.size() < kVocabulary) {
        std::fprintf(stderr, "%s lacks words (is the Debian package wamerican installed?)\n", kWordList);
        std::exit(1);
    }
    std::shuffle(words.begin(), words.end(), std::mt19937(5));
    words.resize(kVocabulary);
    return words;
}

// The distinctive word of paragraph `n` of the corpus: four syllables spelling n, found in no other paragraph
// and in no common word.
std::string distinctiveWord(std::size_t n) {
    static const std::vector<std::string_view> syllables = {"ka", "lo", "mi", "ru", "ze", "po", "ta", "ni",
                                                            "vu", "se", "do", "fa", "gu", "he", "jo", "bi",
                                                            "wa", "ye", "xo", "qu", "ce", "di", "ko", "lu"};
    std::string word;
    for (int i = 0; i < 4; ++i, n /= syllables.size()) word += syllables[n % syllables.size()];
    return word + "x";
}

struct Probe {
    std::string text;
    fs::path document;
};

// Writes documents of kParagraphs paragraphs of 900 to 1,400 characters (each a unit of its own, since two
// never fit one 1,600-character chunk) into 400 folders (fewer than 150 plain-text files each, which the
// scanner would take for generated) until they make kUnits units, and returns the phrase of the distinctive
// word as the query of each of `count` paragraphs chosen at random.
std::vector<Probe> writeCorpus(const fs::path& root, int count) {
    const std::vector<std::string> words = commonWords();
    std::mt19937 random(11);
    const std::size_t documents = (kUnits + kParagraphs - 1) / kParagraphs;
    std::vector<Probe> queries;
    std::bernoulli_distribution chosen(static_cast<double>(count) /
                                       static_cast<double>(documents * kParagraphs));
    for (std::size_t d = 0; d < documents; ++d) {
        const fs::path path =
            root / ("folder" + std::to_string(d % 400)) / ("document" + std::to_string(d) + ".txt");
        fs::create_directories(path.parent_path());
        std::string text;
        for (std::size_t p = 0; p < kParagraphs; ++p) {
            const std::string distinctive = distinctiveWord(d * kParagraphs + p);
            const std::size_t length = 900 + random() % 500;
            std::string paragraph;
            // The distinctive word after the four words before it, as a remembered phrase of the paragraph.
            std::string phrase;
            while (paragraph.size() < length || phrase.empty()) {
                std::vector<std::string_view> sentenceWords;
                for (int w = 0, n = 6 + static_cast<int>(random() % 8); w < n; ++w)
                    sentenceWords.push_back(words[random() % words.size()]);
                std::string sentence;
                for (const std::string_view word : sentenceWords)
                    sentence += (sentence.empty() ? "" : " ") + std::string(word);
                if (phrase.empty() && paragraph.size() > length / 3) {
                    for (auto word = sentenceWords.end() - 4; word != sentenceWords.end(); ++word)
                        phrase += std::string(*word) + " ";
                    phrase += distinctive;
                    sentence += " " + distinctive;
                }
                sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
                paragraph += sentence + ". ";
            }
            text += paragraph + "\n\n";
            if (chosen(random) && static_cast<int>(queries.size()) < count) queries.push_back({phrase, path});
        }
        std::ofstream(path) << text;
    }
    std::shuffle(queries.begin(), queries.end(), random);
    return queries;
}

struct Latencies {
    std::vector<double> milliseconds;
    int foundFirst = 0;
    // The traces' timings summed over the measured searches (ours only).
    SearchTimings timings;

    double percentile(double p) const {
        std::vector<double> sorted = milliseconds;
        std::sort(sorted.begin(), sorted.end());
        const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(rank, sorted.size() - 1)];
    }
};

// Our index of the corpus: the store, the vector index and the scheduled hashing embedder the engine would
// use, filled by the indexer's scan and indexing runs.
struct OurIndex {
    std::shared_ptr<IndexStore> store;
    std::shared_ptr<VectorIndex> vectors;
    std::shared_ptr<Embedder> embedder;
};

OurIndex buildOurIndex(const fs::path& data, const fs::path& corpus) {
    OurIndex index;
    index.store = std::make_shared<IndexStore>(URL::fileURL((data / "index.sqlite").string()));
    index.vectors = std::make_shared<VectorIndex>(kDimension);
    index.embedder = std::make_shared<ScheduledEmbedder>(std::make_shared<HashingEmbedder>(kDimension),
                                                         std::make_shared<EmbeddingScheduler>());
    SourceSettings settings;
    settings.homeOverride = corpus.string();
    auto indexer = std::make_shared<Indexer>(index.store, index.vectors, index.embedder, settings);
    indexer->setPoliteness(false);
    indexer->scanFiles();
    // A run stops at its time limit; the next one goes on with what is still waiting.
    while (indexer->indexPending() > 0) {
    }
    return index;
}

Latencies timeOurs(const OurIndex& index, const std::vector<Probe>& queries) {
    const Recall recall(index.store, index.vectors, index.embedder, {});
    Latencies latencies;
    for (int i = 0; i < static_cast<int>(queries.size()) + kWarmUp; ++i) {
        const Probe& query = queries[static_cast<std::size_t>(i) % queries.size()];
        const auto start = std::chrono::steady_clock::now();
        auto trace = std::make_shared<SearchTrace>();
        RecallResponse response;
        {
            auto binding = SearchTrace::current.bind(trace);
            response = Search(recall).run(SearchRequest{query.text, 10, std::nullopt}, SourceSettings{},
                                          Date::now());
        }
        const SearchTimings timings = trace->finish("completed");
        const double elapsed = Milliseconds(std::chrono::steady_clock::now() - start).count();
        if (i < kWarmUp) continue;
        latencies.milliseconds.push_back(elapsed);
        latencies.timings.preparationMilliseconds += timings.preparationMilliseconds;
        latencies.timings.embeddingQueueMilliseconds += timings.embeddingQueueMilliseconds;
        latencies.timings.embeddingMilliseconds += timings.embeddingMilliseconds;
        latencies.timings.vectorMilliseconds += timings.vectorMilliseconds;
        latencies.timings.fullTextMilliseconds += timings.fullTextMilliseconds;
        latencies.timings.rankingMilliseconds += timings.rankingMilliseconds;
        if (!response.suggestions.empty() &&
            response.suggestions.front().item.path == query.document.string())
            ++latencies.foundFirst;
    }
    return latencies;
}

void writeRecollConfiguration(const fs::path& configuration, const fs::path& corpus) {
    fs::create_directories(configuration);
    std::ofstream(configuration / "recoll.conf") << "topdirs = " << corpus.string() << "\n"
                                                 << "noaspell = 1\n"
                                                 << "loglevel = 1\n";
}

Latencies timeRecoll(const fs::path& configuration, const std::vector<Probe>& queries) {
    Latencies latencies;
    for (int i = 0; i < static_cast<int>(queries.size()) + kWarmUp; ++i) {
        const Probe& query = queries[static_cast<std::size_t>(i) % queries.size()];
        std::string output;
        const auto start = std::chrono::steady_clock::now();
        const bool ran = testsupport::runCommand(
            {"recoll", "-t", "-c", configuration.string(), "-n", "10", "-q", query.text},
            [&](std::string_view piece) { output += piece; });
        const double elapsed = Milliseconds(std::chrono::steady_clock::now() - start).count();
        if (!ran) {
            std::fprintf(stderr, "recoll -t -q failed for \"%s\"\n", query.text.c_str());
            std::exit(1);
        }
        if (i < kWarmUp) continue;
        latencies.milliseconds.push_back(elapsed);
        // Result lines hold the document as [file://<path>]; the first one is the best.
        const auto first = output.find("[file://");
        if (first != std::string::npos &&
            output.compare(first + 8, query.document.string().size() + 1, query.document.string() + "]") == 0)
            ++latencies.foundFirst;
    }
    return latencies;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : kQueries;
    log::setSink(std::make_shared<log::MemorySink>());  // the run's log lines are not what is measured

    testsupport::TemporaryFolder folder;
    const fs::path corpus = folder.path() / "corpus";
    const std::vector<Probe> queries = writeCorpus(corpus, count);

    auto start = std::chrono::steady_clock::now();
    const OurIndex index = buildOurIndex(folder.path() / "data", corpus);
    std::printf("ours: %lld items, %zu units indexed with the hashing embedder (%d dimensions) in %.1f s\n",
                static_cast<long long>(index.store->counts().items), index.vectors->count(), kDimension,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    const fs::path configuration = folder.path() / "recoll";
    writeRecollConfiguration(configuration, corpus);
    start = std::chrono::steady_clock::now();
    if (!testsupport::runCommand({"recollindex", "-c", configuration.string()}, [](std::string_view) {})) {
        std::fprintf(stderr, "recollindex failed (is the Debian package recoll installed?)\n");
        return 1;
    }
    std::printf("recoll: the same files indexed by recollindex in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    const Latencies ours = timeOurs(index, queries);
    const Latencies recoll = timeRecoll(configuration, queries);
    std::printf("%zu typed searches of a phrase of four common words and a distinctive word, limit 10:\n",
                queries.size());
    std::printf("  ours   p50 %7.2f ms  p95 %7.2f ms  document first %d of %zu\n", ours.percentile(0.5),
                ours.percentile(0.95), ours.foundFirst, queries.size());
    std::printf(
        "  recoll p50 %7.2f ms  p95 %7.2f ms  document first %d of %zu (recoll -t -q, program start "
        "included)\n",
        recoll.percentile(0.5), recoll.percentile(0.95), recoll.foundFirst, queries.size());
    const double n = static_cast<double>(queries.size());
    std::printf(
        "  ours, mean of the traces: prepare %.2f ms, model wait %.2f ms, model %.2f ms, vectors %.2f ms, "
        "full text %.2f ms, ranking %.2f ms\n",
        ours.timings.preparationMilliseconds / n, ours.timings.embeddingQueueMilliseconds / n,
        ours.timings.embeddingMilliseconds / n, ours.timings.vectorMilliseconds / n,
        ours.timings.fullTextMilliseconds / n, ours.timings.rankingMilliseconds / n);
    std::printf("  p50 ratio ours / recoll: %.2f (target below 1)\n",
                ours.percentile(0.5) / recoll.percentile(0.5));
    return 0;
}
