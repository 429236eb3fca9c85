#pragma once

// An indexer on a real index store in a temporary folder, with helpers to give items units and vectors and
// to count the store's row writes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NimbretCore/Indexer.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/VectorIndex.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace nimbret {

// Progress values in test failures, as their JSON.
inline void PrintTo(const IndexProgress& progress, std::ostream* out) {
    *out << json::encode(progress).dump();
}

}  // namespace nimbret

namespace nimbret::testsupport {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& file, const std::string& text = "hello") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A walk handed to the indexer: each call takes the next list of items (the last one again once they run
// out), and waits while the gate is closed. Safe for concurrent use.
class GatedWalk {
  public:
    explicit GatedWalk(std::vector<std::vector<Item>> results) : results_(std::move(results)) {}

    Indexer::ItemWalk walk() {
        return [this](const FileScanner&) {
            std::unique_lock lock(mutex_);
            std::size_t call = calls_++;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            return results_[std::min(call, results_.size() - 1)];
        };
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Blocks until the walk has been called `count` times.
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_ >= count; });
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Item>> results_;  // guarded by mutex_
    std::size_t calls_ = 0;                   // guarded by mutex_
    bool open_ = true;                        // guarded by mutex_
};

class IndexerFixture : public ::testing::Test {
  protected:
    static constexpr int dimension = 8;

    IndexerFixture() {
        // Every insert of an item row, and every update that records it again (not one that only changes its
        // state), leaves a mark, so a test sees which scans wrote.
        store->pool().write([](db::Connection& db) {
            db.execute(
                "CREATE TABLE item_writes (path TEXT);\n"
                "CREATE TRIGGER item_inserted AFTER INSERT ON item BEGIN\n"
                "  INSERT INTO item_writes VALUES (new.path); END;\n"
                "CREATE TRIGGER item_updated AFTER UPDATE OF signature ON item BEGIN\n"
                "  INSERT INTO item_writes VALUES (new.path); END;");
        });
        fs::create_directories(home);
    }

    std::shared_ptr<Indexer> makeIndexer(SourceSettings settings, Indexer::ItemWalk walk = {},
                                         std::optional<URL> messages = std::nullopt) {
        return std::make_shared<Indexer>(store, vectors, embedder, std::move(settings), std::move(messages),
                                         std::move(walk), Indexer::PhotoExtraction{}, environment);
    }
    // Settings whose home folder is `home`.
    SourceSettings homeSettings() const { return SourceSettings{.homeOverride = home.string()}; }

    // Gives the stored item at `path` one text unit and its vector, and marks it indexed. Returns the unit's
    // identifier.
    std::int64_t index(const std::string& path) {
        auto item = store->item(path);
        EXPECT_TRUE(item) << path;
        std::vector<float> vector(dimension, 0.0f);
        vector[0] = 1.0f;
        auto replaced = store->replaceUnits(item->id, item->title,
                                            {{Unit{0, 0, UnitKind::text, Locator::chunk(0), "text"}, vector}},
                                            std::nullopt);
        vectors->upsert(replaced.added.at(0).id, UnitKind::text, std::span<const float>(vector));
        return replaced.added.at(0).id;
    }
    bool hasVector(std::int64_t unitID) const {
        std::vector<float> query(dimension, 0.0f);
        query[0] = 1.0f;
        for (const auto& hit : vectors->search(query, UnitKind::text, 1000)) {
            if (hit.id == unitID) return true;
        }
        return false;
    }
    std::optional<ItemState> state(const std::string& path) {
        return store->pool().read([&](db::Connection& db) -> std::optional<ItemState> {
            auto row = db.fetchOne("SELECT state FROM item WHERE path = ?", {path});
            if (!row) return std::nullopt;
            return static_cast<ItemState>(row->get<std::int64_t>("state"));
        });
    }
    // The paths written since the last call, in order.
    std::vector<std::string> takeWrites() {
        return store->pool().write([](db::Connection& db) {
            std::vector<std::string> paths;
            for (const auto& row : db.fetchAll("SELECT path FROM item_writes ORDER BY rowid"))
                paths.push_back(row.get<std::string>("path"));
            db.execute("DELETE FROM item_writes");
            return paths;
        });
    }
    std::vector<std::string> storedPaths(ItemSource source = ItemSource::file) {
        std::vector<std::string> paths;
        for (const auto& [path, id] : store->paths(source)) paths.push_back(path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    testsupport::TemporaryFolder folder;
    fs::path home = folder / "home";
    std::shared_ptr<IndexStore> store = std::make_shared<IndexStore>(folder.url("data/index.sqlite"));
    std::shared_ptr<VectorIndex> vectors = std::make_shared<VectorIndex>(dimension);
    std::shared_ptr<Embedder> embedder = std::make_shared<HashingEmbedder>(dimension);
    IndexerEnvironment environment{.volumes = {{(folder / "media").string() + "/"}, folder / "mountinfo"}};
};

}  // namespace nimbret::testsupport
