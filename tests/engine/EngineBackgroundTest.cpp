#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "NimbretCore/recall/SearchRequest.h"
#include "engine/EngineFixture.h"
#include "indexing/NotesStore.h"
#include "platform/concurrency/ThreadScheduling.h"
#include "store/StoreTestSupport.h"
#include "support/ScriptedInotify.h"

namespace nimbret::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string filesFailure =
    "Couldn\u2019t scan files. Other sources remain available. Use Scan now in Sources to retry.";
const std::string notesFailure =
    "Couldn\u2019t scan Apple Notes. Other sources remain available. Use Scan now in Sources to retry.";
const std::string changedFilesFailure =
    "Couldn\u2019t check changed files. Use Scan now in Sources to retry.";

class EngineBackground : public EngineFixture {
  protected:
    // Renames the item table away (every store read of items fails) or back.
    void breakItems(bool broken) {
        engine->store()->pool().write([&](db::Connection& db) {
            db.execute(broken ? "ALTER TABLE item RENAME TO item_away"
                              : "ALTER TABLE item_away RENAME TO item");
        });
    }
};

TEST_F(EngineBackground, StartMarksReadyScansAndIndexesWhatTheScanFound) {
    write("Projects/plan.md", "The launch plan for the harbour bridge.");
    homeWalk.gate.setOpen(false);
    start(std::nullopt, homeWalk.walk());
    homeWalk.gate.waitForCalls(1);
    // Ready means started: the scan still runs.
    ASSERT_TRUE(waitUntil([&] { return engine->status().ready; }));
    EXPECT_TRUE(engine->status().isScanning);
    EXPECT_FALSE(engine->status().lastScanCompletedAt);
    homeWalk.gate.setOpen(true);

    ASSERT_TRUE(settled());
    const EngineStatus status = engine->status();
    EXPECT_EQ(status.counts.items, 1);
    EXPECT_EQ(status.counts.indexed.at(ItemKind::document), 1);
    EXPECT_EQ(status.watchedFolders, std::vector<std::string>{home.string()});
    EXPECT_FALSE(status.error);
    EXPECT_EQ(engine->vectors()->count(), 1u);
}

TEST_F(EngineBackground, AnEngineIsReadyOnlyOnceItsStartUpScanRuns) {
    // A client that waits for a ready, idle engine must not find one that has yet to scan.
    homeWalk.gate.setOpen(false);
    start(std::nullopt, homeWalk.walk());
    ASSERT_TRUE(waitUntil([&] { return engine->status().ready; }));
    EXPECT_TRUE(engine->status().isScanning);
    homeWalk.gate.setOpen(true);
    ASSERT_TRUE(settled());
}

TEST_F(EngineBackground, ASourceScanFailureIsReportedUntilTheSourceScansAgain) {
    homeWalk.setFailing(true);
    start(std::nullopt, homeWalk.walk());
    ASSERT_TRUE(waitUntil([&] { return engine->status().lastScanCompletedAt.has_value(); }));
    EXPECT_EQ(engine->status().error, filesFailure);
    EXPECT_EQ(indexerErrors(), std::vector<std::string>{"Scan failed for file: <private>"});

    write("plan.md", "The launch plan.");
    homeWalk.setFailing(false);
    engine->refresh();
    EXPECT_FALSE(engine->status().error);
    EXPECT_EQ(engine->status().counts.items, 1);
}

TEST_F(EngineBackground, AFailedIndexingRunIsReportedUntilARunSucceeds) {
    write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());

    // An item waits, so the run reads the items, which fail.
    write("later.md", "Written later.");
    engine->store()->record(FileScanner(homeSettings()).item((home / "later.md").string()).value(), "s1");
    breakItems(true);
    // The mark of the start-up run is released by a job of its own, so a request may still find it set.
    ASSERT_TRUE(waitUntil([&] {
        engine->indexPending();
        return engine->status().error.has_value();
    }));
    EXPECT_THAT(engine->status().error.value_or(""),
                ::testing::StartsWith("Indexing stopped: SQLite error 1: no such table: item"));
    EXPECT_EQ(indexerErrors(), std::vector<std::string>{"Indexing run stopped: <private>"});
    breakItems(false);

    ASSERT_TRUE(waitUntil([&] {
        engine->indexPending();
        return !engine->status().error;
    }));
}

TEST_F(EngineBackground, IndexingRunsAreSingleFlight) {
    write("plan.md", "The launch plan.");
    auto gated = std::make_shared<GatedEmbedder>(dimension);
    engine = makeEngine(std::nullopt, {}, gated);
    // The scan, then the run it asks for, which waits in the embedder.
    std::thread first([&] { engine->refresh(); });
    gated->documents.waitForCalls(1);
    engine->indexPending();
    engine->indexPending();
    EXPECT_EQ(engine->status().counts.waiting, 1);
    gated->documents.setOpen(true);
    first.join();
    EXPECT_EQ(engine->status().counts.waiting, 0);
    EXPECT_EQ(gated->documents.calls(), 1);
}

// Full power and nominal, noting the class and the nice value of each thread that asks.
class ThreadNotingConditions final : public SystemConditions {
  public:
    bool isLowPowerModeEnabled() const override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(currentThreadClass(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        return false;
    }
    ThermalState thermalState() const override { return ThermalState::nominal; }
    std::vector<std::pair<ThreadClass, int>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<ThreadClass, int>> seen_;  // guarded by mutex_
};

TEST_F(EngineBackground, ScansAndIndexingRunsWorkOnBackgroundThreadsWhoeverAsks) {
    write("plan.md", "The launch plan.");
    ThreadNotingConditions noting;
    EngineEnvironment environment = this->environment();
    environment.indexer.conditions = &noting;  // asked by the run before each batch
    std::mutex mutex;
    std::vector<std::pair<ThreadClass, int>> walks;
    auto walk = [&, inner = homeWalk.walk()](const FileScanner& scanner) {
        {
            std::lock_guard lock(mutex);
            walks.emplace_back(currentThreadClass(),
                               ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        }
        return inner(scanner);
    };
    engine = std::make_shared<Engine>(data, std::make_shared<HashingEmbedder>(dimension), homeSettings(),
                                      walk, chat.url(), environment);
    ASSERT_EQ(currentThreadClass(), ThreadClass::normal);
    engine->refresh();  // a scan and a run, asked for by this normal thread
    EXPECT_EQ(engine->status().counts.waiting, 0);

    const int backgroundNice =
        std::max(::getpriority(PRIO_PROCESS, 0), threadSettings(ThreadClass::background)->nice);
    const std::pair background{ThreadClass::background, backgroundNice};
    EXPECT_THAT(noting.seen(), ::testing::Contains(background));
    EXPECT_THAT(noting.seen(), ::testing::Each(background));
    EXPECT_THAT(walks, ::testing::ElementsAre(background));
}

TEST_F(EngineBackground, PassesScanOnTheirRhythm) {
    // Without a home override the Notes store is read; at first it is no database.
    std::filesystem::create_directories(folder / "notes");
    std::ofstream(folder / "notes/NoteStore.sqlite") << "not a database";
    const std::int64_t alice = chat.addHandle("alice@example.com");
    const std::int64_t conversation = chat.addChat("chat-a", "alice@example.com");
    chat.joinHandle(conversation, alice);
    chat.addMessage({.guid = "m1",
                     .text = "Lunch at the harbour on Friday?",
                     .handleID = alice,
                     .date = 700'000'000,
                     .chats = {conversation}});
    write("plan.md", "The launch plan.");
    inotify = &scriptedInotify;
    start(SourceSettings{}, homeWalk.walk());
    loopClock.waitForSleep(1);
    ASSERT_TRUE(settled());

    // Files and messages were scanned and indexed although Notes failed.
    EXPECT_EQ(engine->status().error, notesFailure);
    EXPECT_EQ(engine->store()->itemIDs(ItemSource::messages).size(), 1u);
    EXPECT_EQ(engine->store()->itemIDs(ItemSource::file).size(), 1u);
    EXPECT_EQ(indexerErrors(), std::vector<std::string>{"Scan failed for notes: <private>"});

    std::filesystem::remove(folder / "notes/NoteStore.sqlite");
    NotesStore(folder / "notes/NoteStore.sqlite").close();
    // An item that waits is indexed by the next pass.
    write("later.md", "Written while the loop slept.");
    engine->store()->record(FileScanner(homeSettings()).item((home / "later.md").string()).value(), "s1");
    loopClock.runPasses(1);
    EXPECT_EQ(engine->status().counts.waiting, 0);

    // Notes are scanned again on the tenth pass only.
    loopClock.runPasses(9);
    EXPECT_EQ(engine->status().error, notesFailure);
    loopClock.runPasses(10);
    EXPECT_FALSE(engine->status().error);

    // Every source is scanned on the 360th pass.
    loopClock.runPasses(359);
    EXPECT_EQ(homeWalk.gate.calls(), 1);
    loopClock.runPasses(360);
    EXPECT_EQ(homeWalk.gate.calls(), 2);
}

TEST_F(EngineBackground, AFileWrittenIntoTheHomeFolderIsIndexedAfterTheWatchersBatch) {
    write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());
    const fs::path added = write("Projects/minutes.md", "Minutes of the harbour committee.");
    ASSERT_TRUE(waitUntil([&] {
        watcherClock.advance(500ms);
        return engine->store()->item(added.string()).has_value() && engine->status().counts.waiting == 0;
    }));
    EXPECT_EQ(engine->status().counts.items, 2);
    // And a typed search finds it.
    const auto reply =
        json::parse(call(EngineMethod::search, json::encodeText(SearchRequest{"harbour committee", 5})));
    ASSERT_FALSE(reply["suggestions"].empty()) << reply;
    EXPECT_EQ(reply["suggestions"][0]["item"]["path"], added.string());
}

TEST_F(EngineBackground, WatcherChecksRecordTheirFailures) {
    inotify = &scriptedInotify;
    start(std::nullopt, homeWalk.walk());
    ASSERT_TRUE(settled());
    auto emit = [&](std::vector<files::InotifyRecord> records) {
        for (auto& record : records) record.watch = scriptedInotify.watchOf(home.string());
        scriptedInotify.emit(records);
    };

    // A full-scan request whose rescan fails is the file source's failure.
    homeWalk.setFailing(true);
    emit({{-1, IN_Q_OVERFLOW, 0, ""}});
    ASSERT_TRUE(waitUntil([&] {
        watcherClock.advance(500ms);
        return engine->status().error == changedFilesFailure;
    }));
    homeWalk.setFailing(false);
    engine->refresh();
    EXPECT_FALSE(engine->status().error);

    // Changed files are examined directly; breaking the store fails the check, which a later one clears.
    write("notes.md", "A changed file.");
    breakItems(true);
    emit({{0, IN_CLOSE_WRITE, 0, "notes.md"}});
    ASSERT_TRUE(waitUntil([&] {
        watcherClock.advance(500ms);
        return engine->status().error == changedFilesFailure;
    }));
    breakItems(false);
    emit({{0, IN_CLOSE_WRITE, 0, "notes.md"}});
    ASSERT_TRUE(waitUntil([&] {
        watcherClock.advance(500ms);
        return !engine->status().error && engine->store()->item((home / "notes.md").string());
    }));
}

TEST_F(EngineBackground, ShutdownStopsAnIndexingRunThatWouldPauseForever) {
    write("plan.md", "The launch plan.");
    conditions.setLowPowerMode(true);
    start();
    ASSERT_TRUE(waitUntil([&] { return engine->status().progress.phase == IndexProgress::Phase::paused; }));
    EXPECT_EQ(engine->status().progress.pausedReason, "Low Power Mode is on");
    stop();  // the fixture's checks: every job ended and the engine was let go
}

}  // namespace
}  // namespace nimbret::testsupport
