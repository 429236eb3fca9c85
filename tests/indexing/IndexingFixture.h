#pragma once

// An indexer fixture for indexing runs: a manual clock, conditions the test sets, the log lines written, and
// an embedder whose calls a test can watch, slow down and interrupt.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "indexing/IndexerFixture.h"
#include "platform/concurrency/Clock.h"
#include "platform/log/Log.h"
#include "platform/system/SystemConditions.h"
#include "store/StoreTestSupport.h"
#include "support/HashingEmbedder.h"

namespace nimbret::testsupport {

// Hashing vectors of `length` values (the indexer's dimension unless a test says otherwise), with hooks run
// inside each call. Hooks are set before the indexer runs; the counters are safe for concurrent use.
class ScriptedEmbedder final : public Embedder, public UnloadsVision {
  public:
    ScriptedEmbedder(int dimension, bool images) : length(dimension), hashing_(dimension), images_(images) {}

    std::string modelID() const override { return "scripted"; }
    int dimension() const override { return hashing_.dimension(); }
    bool supportsImages() const override { return images_; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        return hashing_.embedQueries(queries);
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        {
            std::lock_guard lock(mutex_);
            documentCalls_.push_back(documents);
        }
        if (onDocuments) onDocuments(documents);
        auto vectors = hashing_.embedDocuments(documents);
        if (vectors.size() > maxVectors) vectors.resize(maxVectors);
        for (auto& vector : vectors) vector.resize(static_cast<std::size_t>(length), 0.5f);
        return vectors;
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        if (onImages) onImages();
        std::vector<float> vector(static_cast<std::size_t>(length), 0.0f);
        vector[1] = 1.0f;
        return std::vector<std::vector<float>>(images.size(), vector);
    }
    void unloadVision() const noexcept override { ++unloads; }

    std::vector<std::vector<EmbeddingDocument>> documentCalls() const {
        std::lock_guard lock(mutex_);
        return documentCalls_;
    }

    std::function<void(const std::vector<EmbeddingDocument>&)> onDocuments;
    std::function<void()> onImages;
    int length;
    std::size_t maxVectors = SIZE_MAX;
    mutable std::atomic<int> unloads{0};

  private:
    HashingEmbedder hashing_;
    bool images_;
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<EmbeddingDocument>> documentCalls_;  // guarded by mutex_
};

class IndexingFixture : public IndexerFixture {
  protected:
    IndexingFixture() {
        environment.clock = &clock;
        environment.conditions = &conditions;
        embedder = scripted;
        previousSink = log::setSink(logs);
    }
    ~IndexingFixture() override { log::setSink(previousSink); }

    // Records `item` as waiting and returns it with its identifier.
    Item record(Item item, const std::string& signature = "s1") {
        item.id = store->record(item, signature).id;
        return item;
    }
    // The log lines of the indexer, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        for (const auto& record : logs->records()) {
            if (record.category == "indexer") found.push_back(record.message);
        }
        return found;
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    std::vector<IndexStore::UnitVector> unitsOf(const std::string& path) {
        return store->units(store->item(path)->id);
    }

    ManualClock clock;
    FixedSystemConditions conditions;
    std::shared_ptr<ScriptedEmbedder> scripted = std::make_shared<ScriptedEmbedder>(dimension, false);
    std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
    std::shared_ptr<log::Sink> previousSink;
};

}  // namespace nimbret::testsupport
