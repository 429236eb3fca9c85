// The Gemma embedder as the engine uses it, through the ScheduledEmbedder:
// - documents/s on realistic chunks (1600-character texts, 8 per call, the scheduler's slice), with bfloat16
//   and with 4-bit text weights;
// - pictures/s (a 1600 × 1200 photo-like picture, 280 image tokens, drawing and preparation included);
// - the latency of one interactive query while another thread keeps the model busy indexing documents.
//
//     build/bin/embedder_bench [--benchmark_filter=...]
//
// At the end it prints the figures side by side: documents/s and tokens/s per precision against the
// target, pictures/s, and the query's wait beside the time of one slice of 8 documents (the scheduler lets
// a query in between slices, so one slice bounds the wait). The network computes with its own thread
// count (NIMBRET_THREADS or the CPUs the process may use); the benchmark runs itself with
// OMP_WAIT_POLICY=PASSIVE unless the variable is set.
//
// The model folders are written to a temporary folder at start: random weights for a text model of about
// 240 M parameters (H = 512, vocabulary 262,144, 24 layers) and the standard vision tower, with the
// synthetic test tokenizer. A 4-bit folder holds the text model only: its "quantization.json" names text
// weights, which the vision tower's weight store refuses, so pictures are measured in bfloat16.

#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NimbretCore/EmbeddingScheduler.h"
#include "embedder/GemmaEmbedder.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/FakeTowers.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "support/VisionCheckpoint.h"

namespace {

using namespace nimbret;

constexpr std::size_t kDocumentLength = 1600;
constexpr std::size_t kBatch = ScheduledEmbedder::documentsPerTurn;
// The documents/s this benchmark measured before the network used the whole machine, and the factor the
// network must reach over it.
constexpr double kEarlierDocumentsPerSecond = 1.15;
constexpr double kTargetFactor = 2.5;

std::map<std::string, double> figures;  // for the closing summary

// Texts of exactly `length` characters made of words of the tokenizer's corpus and a few others.
std::vector<EmbeddingDocument> documents(std::size_t count, std::size_t length, std::uint32_t seed) {
    static const std::vector<std::string> words = {
        "the",      "quick",    "brown",  "fox",     "jumps",  "over",   "lazy",   "dog",
        "there",    "thing",    "theory", "other",   "best",   "café",   "über",   "return",
        "function", "meeting",  "notes",  "project", "2024",   "budget", "review", "draft",
        "email",    "tomorrow", "agenda", "design",  "report", "summary"};
    std::mt19937 random(seed);
    std::vector<EmbeddingDocument> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        while (text.size() < length) {
            text += words[random() % words.size()];
            text += random() % 9 == 0 ? ". " : " ";
        }
        text.resize(length);
        out.push_back({"Document " + std::to_string(i), text});
    }
    return out;
}

// A smooth photo-like picture: colour gradients with a little noise.
Picture photo(std::size_t width, std::size_t height) {
    std::mt19937 random(9);
    std::vector<std::uint8_t> pixels(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* p = pixels.data() + (y * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(255 * x / width);
            p[1] = static_cast<std::uint8_t>(255 * y / height);
            p[2] = static_cast<std::uint8_t>(128 + random() % 32);
            p[3] = 255;
        }
    }
    return std::make_shared<BitmapImage>(width, height, std::move(pixels), AlphaMode::opaque);
}

struct Model {
    std::shared_ptr<GemmaEmbedder> gemma;
    std::shared_ptr<ScheduledEmbedder> scheduled;
};

struct Fixture {
    testsupport::TemporaryFolder folder;
    std::map<std::string, Model> models;
    std::vector<EmbeddingDocument> batch = documents(kBatch, kDocumentLength, 1);
    Picture picture = photo(1600, 1200);
    double tokensPerDocument = 0;

    Fixture() {
        const auto start = std::chrono::steady_clock::now();
        const auto config = testsupport::benchTextConfiguration();
        const auto bf16 = testsupport::writeTextCheckpoint(
            folder / "bf16", config, testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
        testsupport::writeVisionTower(bf16, 2);
        testsupport::writeTextCheckpoint(
            folder / "affine4", config,
            testsupport::TextCheckpointOptions().withDtype(at::kBFloat16).withQuantize(4));
        for (const char* format : {"bf16", "affine4"}) {
            testsupport::writeModelTokenizer(folder / format);
            auto gemma = GemmaEmbedder::load(folder / format, 768, 280, true);
            models[format] = {
                gemma, std::make_shared<ScheduledEmbedder>(gemma, std::make_shared<EmbeddingScheduler>())};
        }
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto ids = models["bf16"].gemma->tokenizeDocuments(batch);
        std::size_t tokens = 0;
        for (const auto& list : ids) tokens += list.size();
        tokensPerDocument = double(tokens) / ids.size();
        std::printf(
            "embedder: checkpoints written and loaded in %.1f s, %d compute threads; %zu documents of %zu "
            "characters per call, %.0f tokens each on average\n",
            seconds, ThreadBudget::process().threads(), kBatch, kDocumentLength, tokensPerDocument);
    }
};

Fixture& fixture() {
    static Fixture* instance = new Fixture();
    return *instance;
}

void documentsPerSecond(benchmark::State& state, const char* format) {
    auto& f = fixture();
    const auto& embedder = *f.models.at(format).scheduled;
    embedder.embedDocuments(f.batch);  // warm the buffer cache
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(embedder.embedDocuments(f.batch));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double slices = static_cast<double>(state.iterations());
    figures[std::string("documents/s ") + format] = slices * kBatch / seconds;
    figures[std::string("slice ") + format] = seconds / slices;
    state.counters["documents/s"] =
        benchmark::Counter(static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(kBatch) * f.tokensPerDocument,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak MB"] = static_cast<double>(f.models.at(format).gemma->peakMemory()) / 1e6;
}

void BM_DocumentsBF16(benchmark::State& state) {
    documentsPerSecond(state, "bf16");
}
void BM_DocumentsAffine4(benchmark::State& state) {
    documentsPerSecond(state, "affine4");
}

void BM_PicturesBF16(benchmark::State& state) {
    auto& f = fixture();
    const auto& model = f.models.at("bf16");
    model.scheduled->embedImages({f.picture});  // loads the vision tower
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(model.scheduled->embedImages({f.picture}));
    figures["pictures/s"] = static_cast<double>(state.iterations()) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["pictures/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak MB"] = static_cast<double>(model.gemma->peakMemory()) / 1e6;
    model.scheduled->unloadVision();
}

// One interactive query's latency while a second thread embeds document batches without pause.
void queryUnderIndexing(benchmark::State& state, const char* format) {
    auto& f = fixture();
    const auto& embedder = *f.models.at(format).scheduled;
    embedder.embedQueries({"budget review meeting notes"});
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> indexed = 0;
    std::thread indexer([&] {
        const auto batches = documents(4 * kBatch, kDocumentLength, 2);
        while (!stop) {
            embedder.embedDocuments(batches);
            indexed += batches.size();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let indexing take the model first
    double waited = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(embedder.embedQueries({"budget review meeting notes"}));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waited += seconds;
        state.SetIterationTime(seconds);
    }
    figures[std::string("query wait ") + format] = waited / static_cast<double>(state.iterations());
    stop = true;
    indexer.join();
    state.counters["documents indexed meanwhile"] = static_cast<double>(indexed.load());
}

void BM_QueryWhileIndexingBF16(benchmark::State& state) {
    queryUnderIndexing(state, "bf16");
}
void BM_QueryWhileIndexingAffine4(benchmark::State& state) {
    queryUnderIndexing(state, "affine4");
}

}  // namespace

BENCHMARK(BM_DocumentsBF16)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_DocumentsAffine4)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_PicturesBF16)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_QueryWhileIndexingBF16)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_QueryWhileIndexingAffine4)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    std::printf("OMP_WAIT_POLICY=%s\n", std::getenv("OMP_WAIT_POLICY"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double tokens = fixture().tokensPerDocument;
    for (const char* format : {"bf16", "affine4"}) {
        const std::string key = std::string("documents/s ") + format;
        if (!figures.count(key)) continue;
        const double rate = figures[key];
        std::printf(
            "documents %-8s %.2f documents/s, %.0f tokens/s (%.0f tokens each); %.2f x the earlier %.2f "
            "documents/s (target %.1f x)\n",
            format, rate, rate * tokens, tokens, rate / kEarlierDocumentsPerSecond,
            kEarlierDocumentsPerSecond, kTargetFactor);
    }
    if (figures.count("pictures/s"))
        std::printf("pictures at the 280 budget: %.2f pictures/s\n", figures["pictures/s"]);
    for (const char* format : {"bf16", "affine4"}) {
        const std::string wait = std::string("query wait ") + format, slice = std::string("slice ") + format;
        if (!figures.count(wait)) continue;
        std::printf("query while indexing %-8s waits %.0f ms; one slice of %zu documents takes %s\n", format,
                    figures[wait] * 1e3, kBatch,
                    figures.count(slice)
                        ? (std::to_string(static_cast<int>(figures[slice] * 1e3)) + " ms").c_str()
                        : "(not measured in this run)");
    }
    return 0;
}
