#pragma once

// An engine over a temporary data folder and a generated home folder (the settings' home override), with
// the hashing embedder, a fixture chat store, manual clocks for its loop, indexing runs and watchers, and
// the log lines it wrote.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/Engine.h"
#include "messages/ChatStore.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/system/SystemConditions.h"
#include "support/HashingEmbedder.h"
#include "support/ScriptedInotify.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret::testsupport {

namespace fs = std::filesystem;

// The hashing embedder under another model identifier, to stand for a changed model.
class RenamedEmbedder final : public Embedder {
  public:
    RenamedEmbedder(std::string modelID, int dimension) : modelID_(std::move(modelID)), hashing_(dimension) {}
    std::string modelID() const override { return modelID_; }
    int dimension() const override { return hashing_.dimension(); }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        return hashing_.embedQueries(queries);
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        return hashing_.embedDocuments(documents);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        return hashing_.embedImages(images);
    }

  private:
    std::string modelID_;
    HashingEmbedder hashing_;
};

// A gate that calls wait at while it is closed, counting them. Safe for concurrent use.
class Gate {
  public:
    explicit Gate(bool open = true) : open_(open) {}
    void pass() {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void setOpen(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    void waitForCalls(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_ >= count; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;  // guarded by mutex_
    bool open_;      // guarded by mutex_
};

// The hashing embedder whose document and query calls pass a gate each: documents start closed, queries
// open.
class GatedEmbedder final : public Embedder {
  public:
    explicit GatedEmbedder(int dimension) : hashing_(dimension) {}
    std::string modelID() const override { return hashing_.modelID(); }
    int dimension() const override { return hashing_.dimension(); }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& texts) const override {
        queries.pass();
        return hashing_.embedQueries(texts);
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& texts) const override {
        documents.pass();
        return hashing_.embedDocuments(texts);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        return hashing_.embedImages(images);
    }

    mutable Gate documents{false};
    mutable Gate queries{true};

  private:
    HashingEmbedder hashing_;
};

// A clock for the background loop that lets its sleeps end one at a time, so that a test runs exactly the
// passes it means to. Safe for concurrent use.
class SteppedClock final : public Clock {
  public:
    ContinuousClock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return ContinuousClock::time_point{} + released_ * Engine::passInterval;
    }
    // The n-th sleep (from 1) ends once n sleeps have been released; a cancelled job stops sleeping.
    void sleepUntil(ContinuousClock::time_point) const override {
        auto token = JobContext::current().stopToken;
        std::unique_lock lock(mutex_);
        const std::int64_t number = ++sleeps_;
        changed_.notify_all();
        if (!changed_.wait(lock, token, [&] { return released_ >= number; })) throw CancellationError();
    }
    // Blocks until the loop has begun its n-th sleep, so every pass before it has ended.
    void waitForSleep(std::int64_t number) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sleeps_ >= number; });
    }
    // Runs the loop's passes up to `pass` (from 1) and waits until the last of them has ended.
    void runPasses(std::int64_t pass) {
        for (std::int64_t next = released() + 1; next <= pass; ++next) {
            waitForSleep(next);
            {
                std::lock_guard lock(mutex_);
                released_ = next;
                changed_.notify_all();
            }
        }
        waitForSleep(pass + 1);
    }
    std::int64_t released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::int64_t sleeps_ = 0;  // guarded by mutex_
    std::int64_t released_ = 0;        // guarded by mutex_
};

// A walk of the file source handed to the engine: it walks `home` whatever the settings say, passing its
// gate first, and fails while told to. Safe for concurrent use.
class HomeWalk {
  public:
    explicit HomeWalk(fs::path home) : home_(std::move(home)) {}

    Indexer::ItemWalk walk() {
        return [this](const FileScanner& scanner) {
            gate.pass();
            if (failing_) throw std::runtime_error("the disk went away");
            FileScanner homeScanner(scanner.settings(), home_.string());
            return SourceScans::defaultFileWalk(homeScanner, std::nullopt, {}).items;
        };
    }
    void setFailing(bool failing) { failing_ = failing; }

    Gate gate;

  private:
    const fs::path home_;
    std::atomic<bool> failing_{false};
};

class EngineFixture : public ::testing::Test {
  protected:
    static constexpr int dimension = 256;

    EngineFixture() {
        fs::create_directories(home);
        previousSink = log::setSink(logs);
        chat.addHandle("+15550100");
    }
    ~EngineFixture() override {
        if (engine) stop();
        log::setSink(previousSink);
    }

    // The settings of the generated home folder.
    SourceSettings homeSettings() const { return SourceSettings{.homeOverride = home.string()}; }

    EngineEnvironment environment() {
        EngineEnvironment environment;
        environment.clock = &loopClock;
        environment.indexer.clock = &indexerClock;
        environment.indexer.conditions = &conditions;
        environment.indexer.notesStore = folder.url("notes/NoteStore.sqlite");
        environment.indexer.volumes = {{(folder / "media").string() + "/"}, folder / "mountinfo"};
        environment.watcher.clock = &watcherClock;
        environment.watcher.inotify = inotify;
        environment.now = [this] { return fixedNow.value_or(Date::now()); };
        return environment;
    }

    std::shared_ptr<Engine> makeEngine(std::optional<SourceSettings> settings = std::nullopt,
                                       Indexer::ItemWalk walk = {},
                                       std::shared_ptr<Embedder> model = nullptr) {
        if (!model) model = std::make_shared<HashingEmbedder>(dimension);
        return std::make_shared<Engine>(data, std::move(model), settings.value_or(homeSettings()),
                                        std::move(walk), chat.url(), environment());
    }
    // Builds and starts the fixture's engine; it is stopped when the test ends.
    Engine& start(std::optional<SourceSettings> settings = std::nullopt, Indexer::ItemWalk walk = {},
                  std::shared_ptr<Embedder> model = nullptr) {
        engine = makeEngine(std::move(settings), std::move(walk), std::move(model));
        engine->start();
        return *engine;
    }
    // Shuts the engine down and waits until the last job holding it has let it go.
    void stop() {
        EXPECT_TRUE(engine->shutdown());
        std::weak_ptr<Engine> released = engine;
        engine.reset();
        EXPECT_TRUE(waitUntil([&] { return released.expired(); }));
    }

    // Calls `method` with the payload text and returns the reply as text.
    std::string call(EngineMethod method, const std::string& payload = "") {
        auto reply = engine->handle(method, std::vector<std::uint8_t>(payload.begin(), payload.end()));
        return std::string(reply.begin(), reply.end());
    }
    json::Json statusJSON() { return json::parse(call(EngineMethod::status)); }

    // Waits until the start-up scan and its indexing run are over and nothing waits. A status reads its
    // parts one after the other, so the counts are taken from a status read after the scan was seen ended.
    // The run's mark is cleared by a job of its own after the run: until then a further run request is
    // turned away, so a settled engine has no mark left either.
    ::testing::AssertionResult settled() {
        return waitUntil([&] {
            const EngineStatus scanned = engine->status();
            if (!scanned.ready || scanned.isScanning || !scanned.lastScanCompletedAt) return false;
            const EngineStatus status = engine->status();
            return status.counts.waiting == 0 && status.progress.phase == IndexProgress::Phase::idle &&
                   !engine->state().indexing();
        });
    }

    fs::path write(const std::string& relative, const std::string& text) {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file;
    }
    // The log lines of the "indexer" category at error level.
    std::vector<std::string> indexerErrors() const {
        std::vector<std::string> found;
        for (const auto& record : logs->records()) {
            if (record.category == "indexer" && record.level == log::Level::error)
                found.push_back(record.message);
        }
        return found;
    }

    TemporaryFolder folder;
    const fs::path home = folder / "home";
    const URL data = folder.url("data");
    ChatStore chat{folder / "chat.db"};
    SteppedClock loopClock;
    ManualClock indexerClock;
    ManualClock watcherClock;
    FixedSystemConditions conditions;
    // The engine's wall clock; the real one when absent.
    std::optional<Date> fixedNow;
    // The watchers' inotify; the kernel's when null.
    files::Inotify* inotify = nullptr;
    ScriptedInotify scriptedInotify;
    std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
    std::shared_ptr<log::Sink> previousSink;
    HomeWalk homeWalk{home};
    std::shared_ptr<Engine> engine;
};

}  // namespace nimbret::testsupport
