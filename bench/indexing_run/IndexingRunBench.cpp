// An indexing run as the engine makes it, over a generated corpus of plain-text documents:
// - with the hashing embedder over 2,000 documents: documents/s, and the seconds spent in extraction
//   (measured by a separate pass of the extractor over the same files), in embedding (inside the run) and in
//   the rest (the store's writes and the run's own work);
// - with the Gemma embedder on a random checkpoint (bfloat16, about 240 M parameters) through the scheduled
//   embedder, over the first documents of the corpus (48 unless a count is given): documents/s, and the
//   share of the run spent outside the embedder, against a ceiling of 10 %.
//
//     build/bin/indexing_run_bench [gemma-documents]
//
// The network computes on every CPU the process may use; the benchmark runs itself with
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

#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/Indexer.h"
#include "NimbretCore/indexing/Extractor.h"
#include "embedder/GemmaEmbedder.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/FakeTowers.h"
#include "support/HashingEmbedder.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace {

using namespace nimbret;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kCorpusDocuments = 2000;
constexpr int kGemmaDocuments = 48;
constexpr double kOverheadCeiling = 0.10;

// Passes every call to `base` and adds up the seconds spent in it.
class TimedEmbedder final : public Embedder {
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

struct RunFigures {
    std::int64_t documents = 0;
    std::size_t units = 0;
    double seconds = 0;
    double embedding = 0;
};

// Scans `root` into a fresh store and runs the indexing run with `embedder`.
RunFigures indexRun(const fs::path& data, const fs::path& root,
                    const std::shared_ptr<TimedEmbedder>& embedder) {
    auto store = std::make_shared<IndexStore>(URL::fileURL((data / "index.sqlite").string()));
    auto vectors = std::make_shared<VectorIndex>(static_cast<std::size_t>(embedder->dimension()));
    SourceSettings settings;
    settings.homeOverride = root.string();
    auto indexer = std::make_shared<Indexer>(store, vectors, embedder, settings);
    indexer->setPoliteness(false);
    indexer->scanFiles();
    const auto start = std::chrono::steady_clock::now();
    RunFigures figures;
    figures.documents = indexer->indexPending();
    figures.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    figures.embedding = embedder->seconds();
    figures.units = vectors->count();
    return figures;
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
    const int gemmaDocuments = argc > 1 ? std::max(1, std::atoi(argv[1])) : kGemmaDocuments;
    std::printf("OMP_WAIT_POLICY=%s, %d compute threads\n", std::getenv("OMP_WAIT_POLICY"),
                ThreadBudget::process().threads());
    log::setSink(std::make_shared<log::MemorySink>());  // the run's log lines are not what is measured

    testsupport::TemporaryFolder folder;
    writeCorpus(folder / "corpus", kCorpusDocuments);

    auto hashing = std::make_shared<TimedEmbedder>(std::make_shared<HashingEmbedder>(768));
    const RunFigures run = indexRun(folder / "hashing", folder / "corpus", hashing);
    const double extraction = extractionSeconds(folder / "corpus");
    std::printf(
        "hashing embedder: %lld documents (%zu units) in %.2f s: %.0f documents/s\n"
        "  extraction %.2f s (separate pass), embedding %.2f s, writes and the run's own work %.2f s\n",
        static_cast<long long>(run.documents), run.units, run.seconds, run.documents / run.seconds,
        extraction, run.embedding, run.seconds - run.embedding - extraction);

    writeCorpus(folder / "gemma-corpus", gemmaDocuments);
    const auto loadStart = std::chrono::steady_clock::now();
    const auto model =
        testsupport::writeTextCheckpoint(folder / "model", testsupport::benchTextConfiguration(),
                                         testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
    testsupport::writeModelTokenizer(model.path());
    auto gemma = GemmaEmbedder::load(model.path(), 768, 280, true);
    auto scheduled = std::make_shared<ScheduledEmbedder>(gemma, std::make_shared<EmbeddingScheduler>());
    auto timedGemma = std::make_shared<TimedEmbedder>(scheduled);
    std::printf("gemma: random checkpoint written and loaded in %.1f s\n",
                Seconds(std::chrono::steady_clock::now() - loadStart).count());
    const RunFigures gemmaRun = indexRun(folder / "gemma", folder / "gemma-corpus", timedGemma);
    const double overhead = (gemmaRun.seconds - gemmaRun.embedding) / gemmaRun.seconds;
    std::printf(
        "gemma embedder: %lld documents (%zu units) in %.2f s: %.2f documents/s; embedding %.2f s\n"
        "  the run's own share (all but embedding): %.1f %% of the run, ceiling %.0f %% (ratio %.2f of the "
        "ceiling)\n",
        static_cast<long long>(gemmaRun.documents), gemmaRun.units, gemmaRun.seconds,
        gemmaRun.documents / gemmaRun.seconds, gemmaRun.embedding, overhead * 100, kOverheadCeiling * 100,
        overhead / kOverheadCeiling);
    return 0;
}
