// An indexing run as the engine makes it, over a generated corpus of plain-text documents:
// - with the hashing embedder over 2,000 documents: documents/s, and the seconds spent in extraction
//   (measured by a separate pass of the extractor over the same files), in embedding (inside the run) and in
//   the rest (the store's writes and the run's own work);
// - with the Gemma embedder on a random checkpoint (bfloat16, about 240 M parameters) through the scheduled
//   embedder, over the first documents of the corpus (48 unless a count is given): documents/s, and the
//   share of the run spent outside the embedder, against a ceiling of 10 %; the checkpoint has a vision
//   tower and the corpus a few photos, so the run loads the tower and drops it at its end;
// - after that run, with the embedder, the store and the vector index still held as the engine holds them:
//   the process's resident memory at rest (VmRSS) and its peak since the model began to load (VmHWM),
//   beside the text model's weights at 2 bytes per value and the index's half-precision vectors, and the
//   ratio of each to 1.2 times their sum (the bound); and what the resident memory is made of, at rest and
//   at the process's start (the libraries' share, which no work of ours changes): the pages read from the
//   libraries' files, and of the anonymous memory the tensors, the C heap's blocks in use and the rest.
//
//     build/bin/indexing_run_bench [gemma-documents]
//
// The Gemma embedder uses the real tokenizer.json where scripts/fetch-fixtures has put it in the build
// tree, else a small synthetic one (the benchmark says which; the resident figure then lacks the real
// vocabulary). The network computes on every CPU the process may use; the benchmark runs itself with
// OMP_WAIT_POLICY=PASSIVE unless the variable is set. Politeness is off, so a warm machine does not pause
// the run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"
#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/Indexer.h"
#include "NimbretCore/indexing/Extractor.h"
#include "ProcessMemory.h"
#include "embedder/GemmaEmbedder.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/system/HeapMemory.h"
#include "support/FakeTowers.h"
#include "support/HashingEmbedder.h"
#include "support/ImageFiles.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "support/TokenizerFixture.h"
#include "support/VisionCheckpoint.h"

namespace {

using namespace nimbret;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kCorpusDocuments = 2000;
constexpr int kGemmaDocuments = 48;
constexpr int kGemmaPhotos = 4;
constexpr double kOverheadCeiling = 0.10;
constexpr double kRestingBound = 1.2;

// Passes every call to `base` and adds up the seconds spent in it; passes the unloading at the end of a run
// on when `base` unloads, as the engine's embedder does.
class TimedEmbedder final : public Embedder, public UnloadsVision {
  public:
    explicit TimedEmbedder(std::shared_ptr<const Embedder> base) : base_(std::move(base)) {}

    std::string modelID() const override { return base_->modelID(); }
    int dimension() const override { return base_->dimension(); }
    bool supportsImages() const override { return base_->supportsImages(); }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        return timed([&] { return base_->embedQueries(queries); });
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        return timed([&] { return base_->embedDocuments(documents); });
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        return timed([&] { return base_->embedImages(images); });
    }
    void unloadVision() const noexcept override {
        if (auto* unloads = dynamic_cast<const UnloadsVision*>(base_.get())) unloads->unloadVision();
    }
    double seconds() const {
        std::lock_guard lock(mutex_);
        return seconds_;
    }

  private:
    template <class Call>
    std::vector<std::vector<float>> timed(Call&& call) const {
        const auto start = std::chrono::steady_clock::now();
        auto result = call();
        std::lock_guard lock(mutex_);
        seconds_ += Seconds(std::chrono::steady_clock::now() - start).count();
        return result;
    }

    std::shared_ptr<const Embedder> base_;
    mutable std::mutex mutex_;
    mutable double seconds_ = 0;  // guarded by mutex_
};

// `count` documents of 600 to 4,000 characters of sentences, in 40 folders.
void writeCorpus(const fs::path& root, int count) {
    static const std::vector<std::string> words = {
        "the",     "budget", "review",  "meeting", "project", "notes",    "design", "report",   "summary",
        "draft",   "agenda", "travel",  "office",  "lease",   "contract", "client", "schedule", "invoice",
        "quarter", "plan",   "release", "team",    "market",  "research", "garden", "recipe",   "holiday"};
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i) {
        const fs::path folder = root / ("folder" + std::to_string(i % 40));
        fs::create_directories(folder);
        const std::size_t length = 600 + random() % 3400;
        std::string text;
        while (text.size() < length) {
            std::string sentence = words[random() % words.size()];
            sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
            for (int w = 0, n = 6 + static_cast<int>(random() % 10); w < n; ++w)
                sentence += " " + words[random() % words.size()];
            text += sentence + (random() % 5 == 0 ? ".\n\n" : ". ");
        }
        std::FILE* file = std::fopen((folder / ("document" + std::to_string(i) + ".txt")).c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

// `count` photos of 800 x 600 pixels (colour gradients) beside the documents of `root`.
void writePhotos(const fs::path& root, int count) {
    fs::create_directories(root / "photos");
    for (int i = 0; i < count; ++i) {
        auto raster = testsupport::makeRaster(800, 600);
        for (int y = 0; y < raster.height; ++y) {
            for (int x = 0; x < raster.width; ++x) {
                std::uint8_t* pixel = raster.at(x, y);
                pixel[0] = static_cast<std::uint8_t>(x * 255 / raster.width);
                pixel[1] = static_cast<std::uint8_t>(y * 255 / raster.height);
                pixel[2] = static_cast<std::uint8_t>((x + y + 60 * i) % 256);
            }
        }
        testsupport::writePng(root / "photos" / ("photo" + std::to_string(i) + ".png"), raster);
    }
}

struct RunFigures {
    std::int64_t documents = 0;
    std::size_t units = 0;
    double seconds = 0;
    double embedding = 0;
};

// What the engine holds between runs: the store, the vector index and the indexer with its embedder.
struct IndexedRun {
    RunFigures figures;
    std::shared_ptr<IndexStore> store;
    std::shared_ptr<VectorIndex> vectors;
    std::shared_ptr<Indexer> indexer;
};

// Scans `root` into a fresh store and runs the indexing run with `embedder`.
IndexedRun indexRun(const fs::path& data, const fs::path& root,
                    const std::shared_ptr<TimedEmbedder>& embedder) {
    IndexedRun run;
    run.store = std::make_shared<IndexStore>(URL::fileURL((data / "index.sqlite").string()));
    run.vectors = std::make_shared<VectorIndex>(static_cast<std::size_t>(embedder->dimension()));
    SourceSettings settings;
    settings.homeOverride = root.string();
    run.indexer = std::make_shared<Indexer>(run.store, run.vectors, embedder, settings);
    run.indexer->setPoliteness(false);
    run.indexer->scanFiles();
    const auto start = std::chrono::steady_clock::now();
    run.figures.documents = run.indexer->indexPending();
    run.figures.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    run.figures.embedding = embedder->seconds();
    run.figures.units = run.vectors->count();
    return run;
}

// The resident memory at rest after a run, beside what the engine cannot do without: the text model's
// weights in 16 bits and the stored vectors in half precision; and what the resident memory is made of.
void printRestingMemory(const bench::ProcessMemory& atStart, std::size_t textWeights,
                        std::size_t visionWeights, std::size_t units, int dimension) {
    const auto memory = bench::ProcessMemory::now();
    const std::size_t vectors = units * static_cast<std::size_t>(dimension) * 2;
    const double bound = kRestingBound * static_cast<double>(textWeights + vectors);
    const std::size_t tensors = TensorMemory::activeBytes() + TensorMemory::cacheBytes();
    const auto rest = [&](std::size_t anonymous, std::size_t counted) {
        return bench::mebibytes(anonymous > counted ? anonymous - counted : 0);
    };
    std::printf(
        "memory at rest after the run: resident %.0f MiB, peak since the model began to load %.0f MiB\n"
        "  text model's weights in 16 bits %.0f MiB (the vision tower's, released at rest, %.0f MiB), the "
        "index's vectors %.1f MiB (%zu units)\n"
        "  bound %.1f x (weights + vectors) = %.0f MiB: resident at rest %.2f of the bound, peak %.2f\n"
        "  at rest: file-backed %.0f MiB (the libraries' code and data read from their files); anonymous "
        "%.0f "
        "MiB: tensors %.0f (%.0f of them cached), C heap in use %.0f, the rest %.0f (free heap pages the C "
        "library keeps, the stacks of %zu threads, the libraries' own mappings)\n"
        "  at the start: resident %.0f MiB: file-backed %.0f; anonymous %.0f: C heap in use %.0f (the "
        "libraries' own, before any work), the rest %.0f\n",
        bench::mebibytes(memory.resident), bench::mebibytes(memory.peakResident),
        bench::mebibytes(textWeights), bench::mebibytes(visionWeights), bench::mebibytes(vectors), units,
        kRestingBound, bound / (1024.0 * 1024.0), static_cast<double>(memory.resident) / bound,
        static_cast<double>(memory.peakResident) / bound, bench::mebibytes(memory.fileBacked),
        bench::mebibytes(memory.anonymous), bench::mebibytes(tensors),
        bench::mebibytes(TensorMemory::cacheBytes()), bench::mebibytes(memory.heapInUse),
        rest(memory.anonymous, tensors + memory.heapInUse), memory.threads,
        bench::mebibytes(atStart.resident), bench::mebibytes(atStart.fileBacked),
        bench::mebibytes(atStart.anonymous), bench::mebibytes(atStart.heapInUse),
        rest(atStart.anonymous, atStart.heapInUse));
}

double extractionSeconds(const fs::path& root) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t texts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        Item item;
        item.path = entry.path().string();
        item.title = entry.path().filename().string();
        item.size = static_cast<std::int64_t>(entry.file_size());
        if (auto extraction = Extractor::extract(item)) texts += extraction->texts.size();
    }
    std::printf("  (the extractor's pass found %zu texts)\n", texts);
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    keepHeapThresholds();  // as the engine's service does
    const auto atStart = bench::ProcessMemory::now();
    const int gemmaDocuments = argc > 1 ? std::max(1, std::atoi(argv[1])) : kGemmaDocuments;
    std::printf("OMP_WAIT_POLICY=%s, %d compute threads\n", std::getenv("OMP_WAIT_POLICY"),
                ThreadBudget::process().threads());
    log::setSink(std::make_shared<log::MemorySink>());  // the run's log lines are not what is measured

    testsupport::TemporaryFolder folder;
    writeCorpus(folder / "corpus", kCorpusDocuments);

    auto hashing = std::make_shared<TimedEmbedder>(std::make_shared<HashingEmbedder>(768));
    const RunFigures run = indexRun(folder / "hashing", folder / "corpus", hashing).figures;
    const double extraction = extractionSeconds(folder / "corpus");
    std::printf(
        "hashing embedder: %lld documents (%zu units) in %.2f s: %.0f documents/s\n"
        "  extraction %.2f s (separate pass), embedding %.2f s, writes and the run's own work %.2f s\n",
        static_cast<long long>(run.documents), run.units, run.seconds, run.documents / run.seconds,
        extraction, run.embedding, run.seconds - run.embedding - extraction);

    writeCorpus(folder / "gemma-corpus", gemmaDocuments);
    writePhotos(folder / "gemma-corpus", kGemmaPhotos);
    const auto loadStart = std::chrono::steady_clock::now();
    const auto model =
        testsupport::writeTextCheckpoint(folder / "model", testsupport::benchTextConfiguration(),
                                         testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
    testsupport::writeVisionTower(model, 5);
    if (const auto tokenizer = testsupport::realTokenizerFolder()) {
        fs::copy_file(*tokenizer / modelfiles::tokenizer, model.path() / modelfiles::tokenizer);
        std::printf("gemma: the real tokenizer\n");
    } else {
        testsupport::writeModelTokenizer(model.path());
        std::printf("gemma: a synthetic tokenizer (%s)\n", testsupport::kRealTokenizerMissing);
    }
    const std::size_t textWeights = bench::sixteenBitBytes(model.path() / modelfiles::textWeights);
    const std::size_t visionWeights = bench::sixteenBitBytes(model.path() / modelfiles::visionWeights);
    // Writing the checkpoint is the benchmark's own work: the peak counts from here.
    bench::ProcessMemory::resetPeak();
    auto gemma = GemmaEmbedder::load(model.path(), 768, 280, true);
    auto scheduled = std::make_shared<ScheduledEmbedder>(gemma, std::make_shared<EmbeddingScheduler>());
    auto timedGemma = std::make_shared<TimedEmbedder>(scheduled);
    std::printf("gemma: random checkpoint written and loaded in %.1f s\n",
                Seconds(std::chrono::steady_clock::now() - loadStart).count());
    const IndexedRun indexed = indexRun(folder / "gemma", folder / "gemma-corpus", timedGemma);
    const RunFigures& gemmaRun = indexed.figures;
    const double overhead = (gemmaRun.seconds - gemmaRun.embedding) / gemmaRun.seconds;
    std::printf(
        "gemma embedder: %lld documents (%zu units) in %.2f s: %.2f documents/s; embedding %.2f s\n"
        "  the run's own share (all but embedding): %.1f %% of the run, ceiling %.0f %% (ratio %.2f of the "
        "ceiling)\n",
        static_cast<long long>(gemmaRun.documents), gemmaRun.units, gemmaRun.seconds,
        gemmaRun.documents / gemmaRun.seconds, gemmaRun.embedding, overhead * 100, kOverheadCeiling * 100,
        overhead / kOverheadCeiling);
    printRestingMemory(atStart, textWeights, visionWeights, gemmaRun.units, gemma->dimension());
    return 0;
}
