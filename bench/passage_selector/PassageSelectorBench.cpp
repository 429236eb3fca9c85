// One PassageSelector::select of 48 suggestions whose units are 1,600-character texts of short sentences (47
// candidates each, 144 documents chosen), as recall calls it:
// - with the hashing embedder, cold (a fresh selector, every document embedded) and warm (every document in
//   the cache, so nothing but the selector's own work), beside the hashing of the same 144 documents alone;
//   the selector's own cost is set against its 10 ms target;
// - with the Gemma embedder through the scheduler on a random checkpoint of about 240 M parameters (bfloat16,
//   the synthetic tokenizer), cold, once: the embedding dominates.
//
//     build/bin/passage_selector_bench [--benchmark_filter=...]
//
// The network computes with its own thread count (NIMBRET_THREADS or the CPUs the process may use); the
// benchmark runs itself with OMP_WAIT_POLICY=PASSIVE unless the variable is set. The suggestions are stored
// in a temporary index store, which the selector reads as it does in the engine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/passages/PassageSelector.h"
#include "embedder/GemmaEmbedder.h"
#include "support/FakeTowers.h"
#include "support/HashingEmbedder.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace {

using namespace nimbret;

constexpr std::size_t kSuggestions = 48;
constexpr std::size_t kUnitLength = 1600;
constexpr double kTargetMilliseconds = 10;
const std::string kQuery = "harbour ferry timetable";

std::map<std::string, double> figures;  // milliseconds per select, for the closing summary

// A text of `length` bytes of short sentences, with a paragraph break now and then and the query's words in
// one sentence.
std::string unitText(std::mt19937& random) {
    static const std::vector<std::string> words = {
        "the",    "meeting", "notes",   "project", "budget", "review",  "draft",   "email",   "agenda",
        "design", "report",  "summary", "garden",  "tulips", "kitchen", "tiles",   "invoice", "choir",
        "chapel", "weekly",  "moved",   "signed",  "copy",   "office",  "station", "train",   "2024"};
    std::string text;
    bool answered = false;
    while (text.size() < kUnitLength) {
        if (!answered && text.size() > kUnitLength / 2) {
            text += "The harbour ferry timetable changed again. ";
            answered = true;
        }
        const std::size_t count = 5 + random() % 6;
        for (std::size_t i = 0; i < count; ++i)
            text += words[random() % words.size()] + (i + 1 < count ? " " : "");
        text += random() % 5 == 0 ? ".\n" : ". ";
    }
    text.resize(kUnitLength);
    return text;
}

struct Fixture {
    testsupport::TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};
    std::vector<Suggestion> suggestions;
    std::shared_ptr<HashingEmbedder> hashing = std::make_shared<HashingEmbedder>(768);

    Fixture() {
        std::mt19937 random(7);
        for (std::size_t n = 0; n < kSuggestions; ++n) {
            Item item;
            item.source = ItemSource::file;
            item.path = "/home/user/Documents/note-" + std::to_string(n) + ".txt";
            item.kind = ItemKind::document;
            item.title = "note-" + std::to_string(n) + ".txt";
            item.modified = Date::sinceReferenceDate(700'000'000);
            const std::int64_t id = store.record(item, "signature").id;
            store.replaceUnits(id, item.title,
                               {{Unit{0, 0, UnitKind::text, Locator::chunk(0), unitText(random)}, {1.0f}}},
                               std::nullopt);
            Suggestion suggestion;
            suggestion.item = *store.item(item.path);
            suggestion.unit = store.units(id).front().unit;
            suggestion.reason = "Related";
            suggestion.score = 1.0 - static_cast<double>(n) / 100;
            suggestion.confidence = 0.5;
            suggestion.features.cosine = 0.3;
            suggestions.push_back(std::move(suggestion));
        }
    }

    // One select as recall makes it, the query vector taken from `embedder` once.
    std::vector<Suggestion> select(PassageSelector& selector, const Embedder& embedder) {
        auto [found, added] = queries.try_emplace(&embedder);
        if (added) found->second = embedder.embedQueries({kQuery}).front();
        return selector.select(suggestions, found->second, embedder, store, nullptr, {}, std::nullopt, {});
    }
    std::map<const Embedder*, std::vector<float>> queries;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Passes through to the hashing embedder and keeps every batch of passages it was given.
class RecordingEmbedder final : public Embedder {
  public:
    explicit RecordingEmbedder(std::shared_ptr<const HashingEmbedder> base) : base_(std::move(base)) {}
    mutable std::vector<std::vector<EmbeddingDocument>> batches;

    std::string modelID() const override { return base_->modelID(); }
    int dimension() const override { return base_->dimension(); }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& q) const override {
        return base_->embedQueries(q);
    }
    std::vector<std::vector<float>> embedDocuments(const std::vector<EmbeddingDocument>& d) const override {
        return base_->embedDocuments(d);
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<EmbeddingDocument>& d) const override {
        batches.push_back(d);
        return base_->embedPassages(d);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& i) const override {
        return base_->embedImages(i);
    }

  private:
    std::shared_ptr<const HashingEmbedder> base_;
};

void BM_SelectHashingCold(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t kept = 0;
    for (auto _ : state) {
        PassageSelector selector;
        kept = f.select(selector, *f.hashing).size();
    }
    state.counters["suggestions"] = static_cast<double>(kept);
}
BENCHMARK(BM_SelectHashingCold)->Unit(benchmark::kMillisecond);

void BM_SelectHashingWarm(benchmark::State& state) {
    Fixture& f = fixture();
    PassageSelector selector;
    f.select(selector, *f.hashing);
    for (auto _ : state) benchmark::DoNotOptimize(f.select(selector, *f.hashing));
}
BENCHMARK(BM_SelectHashingWarm)->Unit(benchmark::kMillisecond);

// The hashing of the documents a cold select embeds, in its batches of 8, without the selector.
void BM_HashingOfTheChosenDocuments(benchmark::State& state) {
    Fixture& f = fixture();
    const RecordingEmbedder recording(f.hashing);
    PassageSelector probe;
    f.select(probe, recording);
    std::size_t documents = 0;
    for (const auto& batch : recording.batches) documents += batch.size();
    for (auto _ : state) {
        for (const auto& batch : recording.batches) benchmark::DoNotOptimize(f.hashing->embedPassages(batch));
    }
    state.counters["documents"] = static_cast<double>(documents);
    state.counters["calls"] = static_cast<double>(recording.batches.size());
}
BENCHMARK(BM_HashingOfTheChosenDocuments)->Unit(benchmark::kMillisecond);

void BM_SelectGemmaCold(benchmark::State& state) {
    Fixture& f = fixture();
    const auto folder = f.folder / "gemma";
    testsupport::writeTextCheckpoint(folder, testsupport::benchTextConfiguration(),
                                     testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
    testsupport::writeModelTokenizer(folder);
    const auto gemma = GemmaEmbedder::load(folder, 768, 280, true);
    const ScheduledEmbedder scheduled(gemma, std::make_shared<EmbeddingScheduler>());
    f.queries[&scheduled] = scheduled.embedQueries({kQuery}).front();  // also warms the model up
    std::size_t kept = 0;
    for (auto _ : state) {
        PassageSelector selector;
        kept = f.select(selector, scheduled).size();
    }
    state.counters["suggestions"] = static_cast<double>(kept);
}
BENCHMARK(BM_SelectGemmaCold)->Unit(benchmark::kMillisecond)->Iterations(1);

// Collects the mean time per iteration of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, only the means count.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            const std::string name = run.benchmark_name();
            const double ms = run.GetAdjustedRealTime();  // in the benchmark's unit, milliseconds
            if (name.starts_with("BM_SelectHashingCold")) figures["hashing cold"] = ms;
            if (name.starts_with("BM_SelectHashingWarm")) figures["hashing warm"] = ms;
            if (name.starts_with("BM_HashingOfTheChosenDocuments")) figures["hashing only"] = ms;
            if (name.starts_with("BM_SelectGemmaCold")) figures["gemma cold"] = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    nimbret::testsupport::runWithPassiveWaits(argv);
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%zu suggestions of %zu-character units, query \"%s\"\n", kSuggestions, kUnitLength,
                kQuery.c_str());
    if (figures.count("hashing cold") && figures.count("hashing only")) {
        const double own = figures["hashing cold"] - figures["hashing only"];
        std::printf(
            "hashing, cold: %.2f ms per select, of which hashing %.2f ms: selector's own %.2f ms = %.2f "
            "of the %.0f ms target\n",
            figures["hashing cold"], figures["hashing only"], own, own / kTargetMilliseconds,
            kTargetMilliseconds);
    }
    if (figures.count("hashing warm")) {
        std::printf(
            "hashing, warm cache (nothing embedded): %.2f ms per select = %.2f of the %.0f ms target\n",
            figures["hashing warm"], figures["hashing warm"] / kTargetMilliseconds, kTargetMilliseconds);
    }
    if (figures.count("gemma cold")) {
        std::printf("gemma (random 240 M checkpoint), cold: %.0f ms per select", figures["gemma cold"]);
        if (figures.count("hashing warm"))
            std::printf("; the selector's own work is %.2f%% of it",
                        100 * figures["hashing warm"] / figures["gemma cold"]);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
