#pragma once

// A recall over a real index store and vector index that the indexer fills from files in a home folder,
// with an embedder whose calls a test counts and can hold up.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NimbretCore/Indexer.h"
#include "NimbretCore/recall/Recall.h"
#include "recall/EnglishInUTC.h"
#include "recall/StandardLanguage.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

// Hashing vectors for texts; every picture gets `pictureVector`. Counts its calls; a hook set before the
// run is called inside each query embedding.
class CountingEmbedder final : public Embedder {
  public:
    explicit CountingEmbedder(int dimension) : hashing_(dimension) {
        pictureVector = hashing_.vector("harbour lighthouse photograph");
    }

    std::string modelID() const override { return "counting"; }
    int dimension() const override { return hashing_.dimension(); }
    bool supportsImages() const override { return images; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        ++queryCalls;
        if (onQueries) onQueries(queries);
        if (queryAnswer) return *queryAnswer;
        return hashing_.embedQueries(queries);
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        return hashing_.embedDocuments(documents);
    }
    std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const override {
        if (onPassages) onPassages();
        return hashing_.embedDocuments(passages);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        ++imageCalls;
        return std::vector<std::vector<float>>(images.size(), pictureVector);
    }

    bool images = false;
    std::vector<float> pictureVector;
    std::function<void(const std::vector<std::string>&)> onQueries;
    std::function<void()> onPassages;
    // When set, what every query embedding answers instead of hashing vectors.
    std::optional<std::vector<std::vector<float>>> queryAnswer;
    mutable std::atomic<int> queryCalls{0};
    mutable std::atomic<int> imageCalls{0};

  private:
    HashingEmbedder hashing_;
};

class RecallRunFixture : public StandardLanguageTest {
  protected:
    static constexpr int dimension = 256;

    RecallRunFixture() { std::filesystem::create_directories(home); }

    // The options of the fixture's recall: no file has a last-used date.
    static Recall::Options options() {
        return {.lastUsed = [](const std::string&) { return std::optional<Date>(); }};
    }
    // A recall over the fixture's store, vector index and embedder.
    Recall recallWith(Recall::Options given) const {
        return Recall(store, vectors, embedder, std::move(given));
    }

    // Writes each file (a path relative to the home folder and its text) and lets the indexer scan and
    // index the home folder.
    void index(const std::map<std::string, std::string>& texts) {
        for (const auto& [name, text] : texts) {
            std::filesystem::create_directories((home / name).parent_path());
            std::ofstream(home / name) << text;
        }
        indexHome();
    }
    void indexHome() {
        auto indexer = std::make_shared<Indexer>(
            store, vectors, embedder, SourceSettings{.homeOverride = home.string()},
            URL::fileURL((folder / "none/chat.db").string()), Indexer::ItemWalk{}, Indexer::PhotoExtraction{},
            IndexerEnvironment{.volumes = {{(folder / "media").string() + "/"}, folder / "mountinfo"}});
        indexer->scanFiles();
        indexer->indexPending();
    }
    std::string path(const std::string& name) const { return (home / name).string(); }

    static RecallRequest request(ContextSnapshot context, std::int64_t limit = 5) {
        RecallRequest out;
        out.context = std::move(context);
        out.limit = limit;
        return out;
    }
    static ContextSnapshot looking(std::string visible, std::string title = "Notes",
                                   std::string app = "Editor") {
        ContextSnapshot snapshot;
        snapshot.appName = std::move(app);
        snapshot.windowTitle = std::move(title);
        snapshot.visibleText = std::move(visible);
        snapshot.capturedAt = Date::now();
        return snapshot;
    }
    static std::vector<std::string> paths(const RecallResponse& response) {
        std::vector<std::string> out;
        for (const Suggestion& s : response.suggestions) out.push_back(s.item.path);
        return out;
    }

    EnglishInUTC english;
    testsupport::TemporaryFolder folder;
    std::filesystem::path home = folder / "home";
    std::shared_ptr<IndexStore> store = std::make_shared<IndexStore>(folder.url("data/index.sqlite"));
    std::shared_ptr<VectorIndex> vectors = std::make_shared<VectorIndex>(dimension);
    std::shared_ptr<CountingEmbedder> embedder = std::make_shared<CountingEmbedder>(dimension);
    Recall recall = recallWith(options());
};

}  // namespace nimbret::testsupport
