/*
 * Exercises whole indexing runs: indexPending takes waiting items batch by batch and returns how
 * many tries it made. Tests queue items with record or scanFiles, start the run directly or on a
 * job of its own, and judge it by item states, progress reports and log lines. Time is a manual
 * clock that moves only when a test advances it, so timeouts and pauses take almost no real time.
 * That needs a fixed order: wait until the indexer sleeps on the clock, then advance it. Embedder
 * hooks run inside the indexer's calls and let a test act in mid-run.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "NimbretCore/EmbeddingScheduler.h"
#include "indexing/IndexingFixture.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "platform/database/DatabaseError.h"
#include "platform/documents/TextRecognizer.h"
#include "support/PdfFiles.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::messageItem;
using Phase = IndexProgress::Phase;
using namespace std::chrono_literals;

const std::string prose =
    "The quarterly budget review covers travel, equipment and the new office lease. "
    "Everyone should read the attached notes before the meeting on Thursday.";

class IndexingRunTest : public testsupport::IndexingFixture {
  protected:
    // An indexer whose chat database does not exist: message items find no text and end unreadable.
    std::shared_ptr<Indexer> runner(SourceSettings settings = {}) {
        if (!settings.homeOverride) settings.homeOverride = home.string();
        auto indexer = makeIndexer(std::move(settings), {}, URL::fileURL((folder / "none/chat.db").string()));
        // The handler may be called from the thread of a run or a scan while the test reads the
        // list, hence the lock on both sides. It refers to the fixture, which must outlive the
        // indexer's work.
        indexer->setProgressHandler([this](const IndexProgress& progress) {
            std::lock_guard lock(mutex);
            reports.push_back(progress);
        });
        return indexer;
    }
    Item message(std::int64_t row, double modified) {
        Item item = messageItem(row);
        item.modified = Date::fromUnixSeconds(modified);
        return record(item);
    }
    std::vector<IndexProgress> progress() {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::vector<std::int64_t> doneSteps() {
        std::vector<std::int64_t> steps;
        // Zero and repeated counts are dropped, leaving just the points at which the counter
        // moved: reports of 0, 8, 8, 16 give 8, 16.
        for (const auto& report : progress()) {
            if (report.done > 0 && (steps.empty() || steps.back() != report.done))
                steps.push_back(report.done);
        }
        return steps;
    }
    // Waits until the run has reported its `count`-th pause and sleeps in it; returns that report.
    IndexProgress pausedProgress(std::size_t count = 1) {
        auto pauses = [&] {
            std::lock_guard lock(mutex);
            return std::count_if(reports.begin(), reports.end(),
                                 [](const IndexProgress& p) { return p.phase == Phase::paused; });
        };
        while (static_cast<std::size_t>(pauses()) < count) std::this_thread::sleep_for(1ms);
        // Seeing the report isn't enough, as the sleep may not have begun: an advance made in
        // between would wake nobody and the run would sleep on.
        clock.waitForSleepers(1);
        return progress().back();
    }

    std::mutex mutex;
    std::vector<IndexProgress> reports;  // guarded by mutex
};

TEST_F(IndexingRunTest, NothingWaitingReportsNothingButStillUnloadsTheVisionPart) {
    auto indexer = runner();
    EXPECT_EQ(indexer->indexPending(), 0);
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(lines().empty());
    // Unloading belongs to the end of the run, not to having had work to do.
    EXPECT_EQ(scripted->unloads, 1);
}

TEST_F(IndexingRunTest, TheRunEndsTheTextRecognizersIdleEngines) {
    // The recognizer outlives the indexer, so the test first makes sure that an idle engine is
    // there; otherwise the zero at the end would prove nothing.
    const TextRecognizer& recognizer = TextRecognizer::system();
    recognizer.recognize(testsupport::bitmapOf(testsupport::textPicture({"Harbour Freight"}, 600, 200)), {});
    ASSERT_GE(recognizer.idleEngines(), 1u);
    EXPECT_EQ(runner()->indexPending(), 0);
    EXPECT_EQ(recognizer.idleEngines(), 0u);
}

TEST_F(IndexingRunTest, MessageItemsGoInGroupsOfEightAndOtherItemsAlone) {
    struct Case {
        const char* name;
        std::string batch;  // in batch order: 'm' a message item, 'd' a document
        std::vector<std::int64_t> steps;
    };
    // In the second case both messages go first as one group, making 2 done, and the document that
    // lies between them in time follows alone as the third.
    const Case cases[] = {
        {"sixteen messages", std::string(16, 'm'), {8, 16}},
        {"a message, a document, a message", "mdm", {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->removeAll();
        reports.clear();
        for (std::size_t i = 0; i < c.batch.size(); ++i) {
            // Falling times keep the letters in batch order: 2000, 1999, 1998.
            const double modified = 2000 - static_cast<double>(i);  // newest first
            if (c.batch[i] == 'm') {
                message(static_cast<std::int64_t>(i) + 1, modified);
            } else {
                record(fileItem((home / ("d" + std::to_string(i) + ".txt")).string(), ItemKind::document,
                                modified));
            }
        }
        auto indexer = runner();
        const auto total = static_cast<std::int64_t>(c.steps.back());
        EXPECT_EQ(indexer->indexPending(), total);
        EXPECT_EQ(doneSteps(), c.steps);
        EXPECT_EQ(progress().front(), (IndexProgress{Phase::indexing, 0, 0, total}));
        EXPECT_EQ(progress().back(), (IndexProgress{Phase::idle, 0, total, total}));
        EXPECT_EQ(store->counts().waiting, 0);
    }
}

TEST_F(IndexingRunTest, TheProgressLineComesAtEachHundredTheCounterReaches) {
    struct Case {
        const char* name;
        int items;
        bool messages;
        std::vector<std::string> lines;
    };
    // Groups of eight step over 100, from 96 to 104, and no line is written there; 200 is the end
    // of the twenty-fifth group, so it gets one. The rate is 0.00 because the manual clock stands
    // still here.
    const Case cases[] = {
        {"documents one by one", 100, false, {"Indexed 100 of 100 (0.00/s)"}},
        {"messages eight at a time", 200, true, {"Indexed 200 of 200 (0.00/s)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->removeAll();
        logs->clear();
        for (int i = 1; i <= c.items; ++i) {
            if (c.messages) {
                message(i, 1000 + i);
            } else {
                // No such file is written: the item can't be read but still counts as done, which
                // is all the counter needs.
                record(fileItem((home / ("missing" + std::to_string(i) + ".txt")).string()));
            }
        }
        // At medium priority, as the engine starts its runs.
        spawn([indexer = runner()] { return indexer->indexPending(); },
              JobOptions{.priority = JobPriority::medium})
            .value();
        EXPECT_EQ(linesStartingWith("Indexed "), c.lines);
        EXPECT_EQ(linesStartingWith("Indexing run started: "),
                  (std::vector<std::string>{"Indexing run started: " + std::to_string(c.items) +
                                            " waiting (priority 21)"}));
        EXPECT_EQ(
            linesStartingWith("Indexing run finished: "),
            (std::vector<std::string>{"Indexing run finished: " + std::to_string(c.items) + " items in 0s"}));
    }
}

TEST_F(IndexingRunTest, SlowWorkIsLoggedAndWorkOverTheLimitFailsItsItem) {
    struct Case {
        const char* name;
        std::chrono::milliseconds takes;
        ItemState state;
        std::size_t slowLines;
        std::size_t errorLines;
    };
    // The bound for slow work is strict: exactly ten seconds is not slow, 10.5 is. At 121 seconds
    // the 120-second limit cancels the work, and the same document gives both a slow line and an
    // error line.
    const Case cases[] = {
        {"ten seconds", 10'000ms, ItemState::indexed, 0, 0},
        {"ten and a half seconds", 10'500ms, ItemState::indexed, 1, 0},
        // The first time, out of time leaves it waiting for a later run.
        {"over two minutes", 121'000ms, ItemState::waiting, 1, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const auto file = home / ("slow" + std::to_string(++n) + ".txt");
        testsupport::writeFile(file, prose);
        auto indexer = runner();
        indexer->scanFiles();
        scripted->onDocuments = [&](const auto&) {
            clock.waitForSleepers(1);  // the run's time limit
            clock.advance(c.takes);
            // Past the limit, the work goes on until the limit has cancelled it.
            while (c.takes > 120s && !isCancelled()) std::this_thread::sleep_for(1ms);
        };
        // A try that timed out counts as well: the result is 1 in all three cases.
        EXPECT_EQ(indexer->indexPending(), 1);
        // The hook holds references to `c` and other locals, so it goes before they do.
        scripted->onDocuments = {};
        EXPECT_EQ(state(file.string()), c.state);
        const std::string size = std::to_string(prose.size());
        auto slow = linesStartingWith("Slow ");
        EXPECT_EQ(slow.size(), c.slowLines);
        if (c.slowLines == 1 && c.errorLines == 0) {
            EXPECT_EQ(slow[0], "Slow document: 10.5s for " + size + " bytes <private>");
        }
        EXPECT_EQ(
            linesStartingWith("Couldn't index a document (" + size + " bytes): <private> <private>").size(),
            c.errorLines);
    }
}

// Work out of time leaves its item waiting for a later run, without trying it again in this one, and
// marks it unreadable the second time; the run goes on past a whole batch of such items to the others.
TEST_F(IndexingRunTest, WorkOutOfTimeIsTriedOnceMoreInALaterRun) {
    std::vector<std::string> glacial;
    for (int i = 0; i < Indexer::batchSize; ++i) {
        glacial.push_back((home / ("glacial" + std::to_string(i) + ".txt")).string());
        testsupport::writeFile(glacial.back(), "glacial " + prose);
    }
    const std::filesystem::path brisk = home / "brisk.txt";
    testsupport::writeFile(brisk, prose);
    // A day older than the rest, so that newest-first order puts it behind the full batch: the run
    // must get past that batch to reach it.
    std::filesystem::last_write_time(brisk, std::filesystem::last_write_time(brisk) - std::chrono::hours(24));
    auto indexer = runner();
    indexer->scanFiles();
    std::atomic<int> slowCalls{0};
    scripted->onDocuments = [&](const std::vector<EmbeddingDocument>& documents) {
        // The text's first word tells the slow files from the brisk one, which returns at once
        // without touching the clock.
        if (documents.front().text.rfind("glacial", 0) != 0) return;
        ++slowCalls;
        clock.waitForSleepers(1);
        clock.advance(121s);
        while (!isCancelled()) std::this_thread::sleep_for(1ms);
    };
    // All are counted, also those out of time. The number of slow calls equals the batch size, so
    // none of them got a second try within the run.
    EXPECT_EQ(indexer->indexPending(), Indexer::batchSize + 1);
    EXPECT_EQ(slowCalls.load(), Indexer::batchSize);
    for (const auto& path : glacial) EXPECT_EQ(state(path), ItemState::waiting) << path;
    EXPECT_EQ(state(brisk.string()), ItemState::indexed);
    EXPECT_EQ(linesStartingWith("Couldn't index a document").size(), glacial.size());

    // Only the slow ones are still waiting, and their second timeout is final.
    EXPECT_EQ(indexer->indexPending(), Indexer::batchSize);
    EXPECT_EQ(slowCalls.load(), 2 * Indexer::batchSize);
    for (const auto& path : glacial) EXPECT_EQ(state(path), ItemState::unreadable) << path;
}

// The time limit doesn't count the work's wait for the model behind the user's requests: work that waits
// longer than the limit for a busy model and then takes little time of its own is indexed.
TEST_F(IndexingRunTest, WaitingForABusyModelDoesntCountAgainstTheTimeLimit) {
    auto scheduler = std::make_shared<EmbeddingScheduler>(clock);
    embedder = std::make_shared<ScheduledEmbedder>(scripted, scheduler);
    testsupport::writeFile(home / "patient.txt", prose);
    auto indexer = runner();
    indexer->scanFiles();
    scheduler->acquire(EmbeddingScheduler::Priority::interactive);  // a search holds the model
    auto run = spawn([&] { return indexer->indexPending(); });
    // Both must be in place before time moves: the work queued behind the held model and the limit
    // waiting on the clock. The 300 seconds then fall wholly into the wait, well past the 120
    // allowed, and nothing is charged to the work.
    EXPECT_TRUE(testsupport::waitUntil([&] { return scheduler->waitingCount() == 1; }));
    clock.waitForSleepers(1);  // the time limit
    clock.advance(300s);
    scheduler->release();
    EXPECT_EQ(run.value(), 1);
    EXPECT_EQ(state((home / "patient.txt").string()), ItemState::indexed);
    EXPECT_TRUE(linesStartingWith("Couldn't index").empty());
}

TEST_F(IndexingRunTest, LowPowerOrHeatPausesTheRunBetweenBatches) {
    struct Case {
        const char* name;
        bool lowPower;
        ThermalState thermal;
        std::optional<std::string> reason;
    };
    // Low power is the reason given when both conditions hold. Heat pauses a run from serious
    // upwards; fair lets it go on, so that case expects no reason.
    const Case cases[] = {
        {"low power", true, ThermalState::nominal, "Low Power Mode is on"},
        {"low power and hot", true, ThermalState::serious, "Low Power Mode is on"},
        {"serious", false, ThermalState::serious, "The Mac is hot"},
        {"critical", false, ThermalState::critical, "The Mac is hot"},
        {"fair", false, ThermalState::fair, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        Item item = record(fileItem((home / ("p" + std::to_string(++n) + ".txt")).string()));
        conditions.setLowPowerMode(c.lowPower);
        conditions.setThermalState(c.thermal);
        auto indexer = runner();
        auto run = spawn([indexer] { return indexer->indexPending(); });
        if (c.reason) {
            EXPECT_EQ(pausedProgress(), (IndexProgress{Phase::paused, 0, 0, 1, c.reason}));
            // A paused run checks again every 30 seconds, so one advance of that length gives one
            // new report.
            clock.advance(30s);  // still paused: reported again, no batch read
            EXPECT_EQ(pausedProgress(2), (IndexProgress{Phase::paused, 0, 0, 1, c.reason}));
            EXPECT_EQ(state(item.path), ItemState::waiting);
            // The conditions change before the clock does, because the run looks at them again
            // only when it wakes.
            conditions.setLowPowerMode(false);
            conditions.setThermalState(ThermalState::nominal);
            clock.advance(30s);
        }
        EXPECT_EQ(run.value(), 1);
        // The file was never written, so unreadable is the sign that the item was really tried
        // after the pause.
        EXPECT_EQ(state(item.path), ItemState::unreadable);
        EXPECT_EQ(progress().back(), (IndexProgress{Phase::idle, 0, 1, 1}));
    }
}

TEST_F(IndexingRunTest, WithoutPolitenessTheRunNeverPauses) {
    conditions.setLowPowerMode(true);
    record(fileItem((home / "a.txt").string()));
    auto indexer = runner();
    indexer->setPoliteness(false);
    EXPECT_EQ(indexer->indexPending(), 1);
    for (const auto& report : progress()) EXPECT_NE(report.phase, Phase::paused);
}

TEST_F(IndexingRunTest, CancellingAPauseEndsTheRunIdleWithItsReasonAndNoUnloading) {
    conditions.setThermalState(ThermalState::critical);
    record(fileItem((home / "a.txt").string()));
    auto indexer = runner();
    auto run = spawn([indexer] { return indexer->indexPending(); });
    // Waiting for the sleep makes sure that the cancellation meets a paused run and not one that
    // is still starting.
    pausedProgress();
    run.cancel();
    EXPECT_THROW(run.value(), CancellationError);
    // The idle report keeps the reason of the pause that was cut short, unlike a pause that ends
    // normally. Nothing was tried, so 0 of 1 is done.
    EXPECT_EQ(indexer->progress(), (IndexProgress{Phase::idle, 0, 0, 1, "The Mac is hot"}));
    EXPECT_EQ(scripted->unloads, 0);
    EXPECT_TRUE(linesStartingWith("Indexing run finished").empty());
}

TEST_F(IndexingRunTest, ABatchThatChangesNothingEndsTheRun) {
    // Messages off while message items are still stored (their removal failed): they stay waiting.
    for (int row = 1; row <= 3; ++row) message(row, 1000 + row);
    // With messages off, each try leaves its item as it was, and reading the next batch would
    // bring the same three again; the run has to notice this to end at all.
    auto indexer = runner(SourceSettings{.messages = false});
    const auto atMedium = JobOptions{.priority = JobPriority::medium};  // as the engine starts its runs
    EXPECT_EQ(spawn([indexer] { return indexer->indexPending(); }, atMedium).value(), 3);
    EXPECT_EQ(store->counts().waiting, 3);
    EXPECT_EQ(progress().back().phase, Phase::idle);
    // The early end is no failure: a filter for failed runs ("Indexing run stopped: ", at error level)
    // finds nothing of it.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Indexing run started: 3 waiting (priority 21)",
                           "Indexing run ended early: a batch of 3 items is still waiting unchanged",
                           "Indexing run finished: 3 items in 0s",
                       }));
    for (const auto& record : logs->records()) {
        EXPECT_NE(record.message.rfind("Indexing run stopped", 0), 0u) << record.message;
        EXPECT_LT(record.level, log::Level::error) << record.message;
    }
}

// A store that can't grow (max_page_count stands in for a full disk) fails the run with the database's
// error, and leaves its items waiting rather than unreadable; once it can grow, the next run indexes them.
TEST_F(IndexingRunTest, AStoreThatCantBeWrittenFailsTheRunAndMarksNothing) {
    std::string text;
    // Large enough that indexing needs new database pages, which the limit below then refuses.
    for (int i = 0; i < 100; ++i) text += prose + " " + std::to_string(i) + "\n";
    for (int i = 1; i <= 3; ++i) testsupport::writeFile(home / ("full" + std::to_string(i) + ".txt"), text);
    auto indexer = runner();
    indexer->scanFiles();
    auto limitPages = [&](const std::string& pages) {
        store->pool().write([&](db::Connection& db) { db.execute("PRAGMA max_page_count = " + pages); });
    };
    // The limit equals the present page count, so existing pages can still be changed but not one
    // can be added.
    limitPages(std::to_string(store->pool().read(
        [](db::Connection& db) { return db.fetchOne("PRAGMA page_count")->get<int>(0); })));
    try {
        indexer->indexPending();
        ADD_FAILURE() << "the run ended well";
    } catch (const db::StorageError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_FULL);
        EXPECT_NE(std::string(error.what()).find("database or disk is full"), std::string::npos);
    }
    // A run that throws still sets the phase back to idle.
    EXPECT_EQ(progress().back().phase, Phase::idle);
    auto counts = store->counts();
    EXPECT_EQ(counts.waiting, 3);
    EXPECT_EQ(counts.unreadable, 0);

    // A far higher limit lets the file grow again; the three items were left waiting, so no new
    // scan is needed.
    limitPages("1073741823");
    EXPECT_EQ(indexer->indexPending(), 3);
    EXPECT_EQ(store->counts().indexedTotal(), 3);
}

TEST_F(IndexingRunTest, AnItemLeftWaitingByNewSettingsIsTakenAgainByTheNextBatch) {
    testsupport::writeFile(home / "a.txt", prose);
    auto indexer = runner();
    indexer->scanFiles();
    bool updated = false;
    scripted->onDocuments = [&](const auto&) {
        // std::exchange returns the old value, so only the first call updates; updating each time
        // would drop every try and the item would not get indexed.
        if (!std::exchange(updated, true)) indexer->update(indexer->settings());
    };
    EXPECT_EQ(indexer->indexPending(), 2);  // the dropped try and the second one
    scripted->onDocuments = {};
    EXPECT_EQ(state((home / "a.txt").string()), ItemState::indexed);
    EXPECT_TRUE(linesStartingWith("Indexing run stopped").empty());
}

TEST_F(IndexingRunTest, AScanThatStartsDuringTheRunLeavesThePhaseToIt) {
    testsupport::writeFile(home / "a.txt", prose);
    auto indexer = runner();
    indexer->scanFiles();
    // The first scan's own scanning reports must go, or the check at the end would find them.
    reports.clear();
    std::optional<IndexProgress> duringScan;
    scripted->onDocuments = [&](const auto&) {
        // The hook is called again for b.txt, which this scan adds to the run; without the guard
        // it would scan a second time.
        if (duringScan) return;
        testsupport::writeFile(home / "b.txt", prose);
        EXPECT_EQ(indexer->scanFiles(), 2);
        duringScan = indexer->progress();
    };
    EXPECT_EQ(indexer->indexPending(), 2);
    scripted->onDocuments = {};
    ASSERT_TRUE(duringScan);
    EXPECT_EQ(duringScan->phase, Phase::indexing);
    EXPECT_EQ(duringScan->scanned, 1);  // the count of the scan before the run, not this scan's 2
    for (const auto& report : progress()) EXPECT_NE(report.phase, Phase::scanning);
    EXPECT_EQ(progress().back().phase, Phase::idle);
}

TEST_F(IndexingRunTest, ARunThatTakesThePhaseFromAScanKeepsItFromThatScan) {
    testsupport::writeFile(home / "a.txt", prose);
    record(fileItem((home / "a.txt").string()));
    testsupport::GatedWalk walk({{fileItem((home / "a.txt").string()), fileItem((home / "b.txt").string())}});
    // Closed before the scan starts, so the walk stops at the gate; waiting for its first call
    // means the scan is under way and held there when the run begins.
    walk.close();
    auto indexer = makeIndexer(SourceSettings{.homeOverride = home.string()}, walk.walk(),
                               URL::fileURL((folder / "none/chat.db").string()));
    indexer->setProgressHandler([this](const IndexProgress& progress) {
        std::lock_guard lock(mutex);
        reports.push_back(progress);
    });
    auto scan = std::async(std::launch::async, [&] { return indexer->scanFiles(); });
    walk.waitForCalls(1);
    EXPECT_EQ(indexer->indexPending(), 1);
    const auto afterRun = progress().size();
    walk.open();
    // The walk hands over two items and the scan counts both, but its count no longer reaches the
    // progress, which still shows 0 scanned.
    EXPECT_EQ(scan.get(), 2);
    // The scan reported its start; the run took the phase and left it idle, and the scan says no more.
    EXPECT_EQ(progress().front(), (IndexProgress{Phase::scanning, 0}));
    EXPECT_EQ(progress().size(), afterRun);
    EXPECT_EQ(indexer->progress(), (IndexProgress{Phase::idle, 0, 1, 1}));
}

}  // namespace
}  // namespace nimbret
