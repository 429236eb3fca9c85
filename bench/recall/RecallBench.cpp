// One "related" request, Recall::run, over an index of 100,000 text units of 1,600 characters (25,000
// documents of 4 chunks) with the hashing embedder at dimension 768 through the embedding scheduler, as the
// engine runs it: p50 and p95 of the whole run and of each stage its search trace records (preparation,
// model wait and model time, the vector searches, the full-text search, ranking), against the target of a
// p50 under 50 ms, so that with the model a request is bound by its embedding alone.
//
//     build/bin/recall_bench [--benchmark_filter=...]
//
// The index (a temporary index store and the vector index loaded from it) is built once, which takes a
// while; then 5 requests warm the caches and 60 are measured, each quoting a different unit, so that every
// request finds other documents and refines other passages. No forward pass runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/recall/Recall.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/ContinuousClock.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;

constexpr std::size_t kDocuments = 25'000;
constexpr std::size_t kChunks = 4;
constexpr std::size_t kUnitLength = 1600;
constexpr int kDimension = 768;
constexpr int kWarmUp = 5;
constexpr int kRequests = 60;
constexpr double kTargetMilliseconds = 50;

// The words of the generated texts: the system's word list when there is one, else made-up words.
std::vector<std::string> vocabulary() {
    std::vector<std::string> words;
    std::ifstream list("/usr/share/dict/words");
    for (std::string word; std::getline(list, word);) {
        if (word.size() >= 3 && word.find('\'') == std::string::npos) words.push_back(word);
    }
    if (words.size() >= 5000) return words;
    words.clear();
    std::mt19937 random(3);
    const std::string syllables[] = {"ka", "lo", "mi", "ner", "sto", "ven", "dra", "pel", "qui", "tor"};
    for (int n = 0; n < 20'000; ++n) {
        std::string word;
        for (std::size_t s = 0, count = 2 + random() % 3; s < count; ++s) word += syllables[random() % 10];
        words.push_back(word);
    }
    return words;
}

// A unit text of kUnitLength bytes: sentences of words drawn with a skew towards the common ones, as prose
// has them.
std::string unitText(std::mt19937& random, const std::vector<std::string>& words) {
    std::string text;
    std::geometric_distribution<std::size_t> rank(0.0015);
    while (text.size() < kUnitLength) {
        const std::size_t count = 6 + random() % 10;
        for (std::size_t i = 0; i < count; ++i) {
            std::string word = words[std::min(rank(random), words.size() - 1)];
            if (i == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(word[0]));
            text += word + (i + 1 < count ? " " : "");
        }
        text += ". ";
    }
    text.resize(kUnitLength);
    return text;
}

struct Index {
    testsupport::TemporaryFolder folder;
    std::shared_ptr<IndexStore> store = std::make_shared<IndexStore>(folder.url("index.sqlite"));
    std::shared_ptr<VectorIndex> vectors = std::make_shared<VectorIndex>(kDimension);
    std::shared_ptr<HashingEmbedder> hashing = std::make_shared<HashingEmbedder>(kDimension);
    std::shared_ptr<ScheduledEmbedder> embedder =
        std::make_shared<ScheduledEmbedder>(hashing, std::make_shared<EmbeddingScheduler>());
    // Every unit text, by unit: what the requests quote.
    std::vector<std::string> texts;
    std::vector<std::string> titles;
    double buildSeconds = 0;

    Index() {
        const auto start = ContinuousClock::now();
        const std::vector<std::string> words = vocabulary();
        std::mt19937 random(11);
        const char* folders[] = {"Work",    "Taxes",    "Travel",  "Garden",
                                 "Recipes", "Projects", "Letters", "School"};
        for (std::size_t n = 0; n < kDocuments; ++n) {
            Item item;
            item.source = ItemSource::file;
            item.kind = ItemKind::document;
            item.title = words[random() % words.size()] + " " + words[random() % words.size()] + " " +
                         std::to_string(n) + ".txt";
            item.path = std::string("/home/user/Documents/") + folders[n % 8] + "/" + item.title;
            item.size = static_cast<std::int64_t>(kChunks * kUnitLength);
            item.created = Date::sinceReferenceDate(600'000'000);
            item.modified =
                Date::sinceReferenceDate(700'000'000 + static_cast<double>(random() % 80'000'000));
            const std::int64_t id = store->record(item, "s").id;
            std::vector<IndexStore::UnitVector> units;
            std::vector<EmbeddingDocument> documents;
            for (std::size_t c = 0; c < kChunks; ++c) {
                std::string text = unitText(random, words);
                documents.push_back({item.title, text});
                units.push_back({Unit{0, 0, UnitKind::text, Locator::chunk(static_cast<int>(c)), text}, {}});
                texts.push_back(std::move(text));
                titles.push_back(item.title);
            }
            std::vector<std::vector<float>> embedded = hashing->embedDocuments(documents);
            for (std::size_t c = 0; c < kChunks; ++c) units[c].vector = std::move(embedded[c]);
            store->replaceUnits(id, item.title, units, "s");
        }
        store->loadVectors(*vectors);
        buildSeconds = millisecondsBetween(start, ContinuousClock::now()) / 1000;
    }
};

Index& index() {
    static Index instance;
    return instance;
}

// The snapshot of an editor showing the `n`-th request's document: the title and a passage of a stored unit
// with the text around it.
RecallRequest request(const Index& built, int n) {
    std::mt19937 random(static_cast<unsigned>(1000 + n));
    const std::size_t unit = random() % built.texts.size();
    ContextSnapshot snapshot;
    snapshot.appName = "Text Editor";
    snapshot.bundleID = "org.example.editor";
    snapshot.windowTitle = "Draft " + std::to_string(n) + " — Text Editor";
    snapshot.visibleText = built.texts[unit].substr(200, 900) + "\n" + built.titles[unit];
    snapshot.capturedAt = Date::now();
    RecallRequest out;
    out.context = std::move(snapshot);
    out.trigger = Trigger::ambient;
    out.limit = 10;
    return out;
}

// One measured request: its stage timings and the whole run, in milliseconds.
struct Sample {
    SearchTimings timings;
    double total = 0;
    std::size_t suggestions = 0;
};
std::vector<Sample> samples;

void BM_RelatedRequest(benchmark::State& state) {
    Index& built = index();
    const Recall recall(built.store, built.vectors, built.embedder, {});
    for (int n = 0; n < kWarmUp; ++n) recall.run(request(built, -1 - n), Date::now());
    samples.clear();
    int n = 0;
    for (auto _ : state) {
        const RecallRequest asked = request(built, n++);
        auto trace = std::make_shared<SearchTrace>();
        auto binding = SearchTrace::current.bind(trace);
        const auto start = ContinuousClock::now();
        const RecallResponse response = recall.run(asked, Date::now());
        Sample sample;
        sample.total = millisecondsBetween(start, ContinuousClock::now());
        sample.timings = trace->timings();
        sample.suggestions = response.suggestions.size();
        samples.push_back(sample);
    }
    state.counters["units"] = static_cast<double>(built.texts.size());
}
BENCHMARK(BM_RelatedRequest)->Unit(benchmark::kMillisecond)->Iterations(kRequests);

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

void printStage(const char* name, double SearchTimings::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.timings.*field);
    std::printf("  %-22s p50 %8.2f ms   p95 %8.2f ms\n", name, percentile(values, 0.5),
                percentile(values, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!samples.empty()) {
        const Index& built = index();
        std::vector<double> totals;
        std::size_t suggestions = 0;
        for (const Sample& sample : samples) {
            totals.push_back(sample.total);
            suggestions += sample.suggestions;
        }
        std::printf(
            "\n%zu units of %zu characters in %zu documents, dimension %d (built in %.0f s); %zu requests, "
            "%.1f suggestions each on average\n",
            built.texts.size(), kUnitLength, kDocuments, kDimension, built.buildSeconds, samples.size(),
            static_cast<double>(suggestions) / static_cast<double>(samples.size()));
        printStage("preparation", &SearchTimings::preparationMilliseconds);
        printStage("model wait", &SearchTimings::embeddingQueueMilliseconds);
        printStage("model (hashing)", &SearchTimings::embeddingMilliseconds);
        printStage("vector searches", &SearchTimings::vectorMilliseconds);
        printStage("full-text search", &SearchTimings::fullTextMilliseconds);
        printStage("ranking", &SearchTimings::rankingMilliseconds);
        const double p50 = percentile(totals, 0.5);
        std::printf("  %-22s p50 %8.2f ms   p95 %8.2f ms\n", "whole request", p50, percentile(totals, 0.95));
        std::printf("p50 %.2f ms = %.2f of the %.0f ms target\n", p50, p50 / kTargetMilliseconds,
                    kTargetMilliseconds);
    }
    benchmark::Shutdown();
    return 0;
}
