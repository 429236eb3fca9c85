/*
 * Exercises the engine's shared state on its own, without an engine: the ready flag, the recorded
 * errors, the guards that keep indexing and scanning to one run at a time, and the current
 * watcher. Latches hold a scan's work in place so that further requests surely meet it while it
 * runs. Scripted inotify instances show from outside whether a watcher was kept or stopped.
 */
#include "NimbretCore/engine/EngineState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "support/ScriptedInotify.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using nimbret::testsupport::waitUntil;

TEST(EngineState, StartsWithNothingRecorded) {
    EngineState state;
    EXPECT_FALSE(state.ready());
    EXPECT_FALSE(state.indexing());
    EXPECT_EQ(state.error(), std::nullopt);
    EXPECT_FALSE(state.isScanning());
    EXPECT_EQ(state.lastScanCompletedAt(), std::nullopt);
    EXPECT_TRUE(state.watchedFolders().empty());
    // The revision starts below 0, so a first watcher of revision 0 counts as newer than none.
    EXPECT_EQ(state.watcherRevision(), -1);
    state.markReady();
    EXPECT_TRUE(state.ready());
}

TEST(EngineState, ReportsTheFirstRecordedErrorInItsOrder) {
    EngineState state;
    // Errors sit in separate slots, and error() reports one of them by rank: scan errors come
    // before the watcher's, and that before the indexing error. Clearing a slot with nullopt
    // uncovers the next, so here notes gives way to messages, and at the end the indexing error
    // recorded first is the last to show.
    state.setIndexingError(EngineState::indexingFailure("The disk is full."));
    EXPECT_EQ(state.error(), "Indexing stopped: The disk is full.");
    state.setWatcherError(EngineState::changedFilesFailure());
    state.setScanError(EngineState::scanFailure(ItemSource::messages), ItemSource::messages);
    state.setScanError(EngineState::scanFailure(ItemSource::notes), ItemSource::notes);
    EXPECT_EQ(
        state.error(),
        "Couldn\u2019t scan Apple Notes. Other sources remain available. Use Scan now in Sources to retry.");
    state.setScanError(std::nullopt, ItemSource::notes);
    EXPECT_EQ(
        state.error(),
        "Couldn\u2019t scan Messages. Other sources remain available. Use Scan now in Sources to retry.");
    state.setScanError(EngineState::scanFailure(ItemSource::file), ItemSource::file);
    EXPECT_EQ(state.error(),
              "Couldn\u2019t scan files. Other sources remain available. Use Scan now in Sources to retry.");
    state.setScanError(std::nullopt, ItemSource::file);
    state.setScanError(std::nullopt, ItemSource::messages);
    EXPECT_EQ(state.error(), "Couldn\u2019t check changed files. Use Scan now in Sources to retry.");
    state.setWatcherError(std::nullopt);
    EXPECT_EQ(state.error(), "Indexing stopped: The disk is full.");
    state.setIndexingError(std::nullopt);
    EXPECT_EQ(state.error(), std::nullopt);
}

TEST(EngineState, IndexingRunsAreSingleFlight) {
    EngineState state;
    EXPECT_TRUE(state.beginIndexing());
    // A refused caller has started nothing and owes no endIndexing(). The single call below,
    // paired with the one success, frees the state again.
    EXPECT_FALSE(state.beginIndexing());
    EXPECT_FALSE(state.beginIndexing());
    EXPECT_TRUE(state.indexing());
    state.endIndexing();
    EXPECT_TRUE(state.beginIndexing());
}

TEST(EngineState, FullScansAreSingleFlightAndRecordTheirEnd) {
    std::atomic<int> clockTicks{0};
    // The clock moves on by one at each reading. The ends recorded as 1 and then 2 therefore show
    // that it is read once per scan, and that joining a running scan does not read it.
    EngineState state([&] { return Date::sinceReferenceDate(++clockTicks); });
    std::latch release(1);
    std::atomic<int> runs{0};
    auto work = [&] {
        ++runs;
        release.wait();
    };
    Job<void> first = state.startScan(work);
    // The first job is still held by the latch, so this call gets the same job back and its own
    // work is dropped. That is why runs is 1 at the end.
    Job<void> joined = state.startScan(work);
    EXPECT_TRUE(first == joined);
    EXPECT_TRUE(state.isScanning());
    release.count_down();
    first.value();
    // The flag may clear a moment after the job's value is available, so it is polled and not read
    // once.
    ASSERT_TRUE(waitUntil([&] { return !state.isScanning(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(state.lastScanCompletedAt(), Date::sinceReferenceDate(1));

    // A scan whose work fails still ends and counts as completed.
    Job<void> second = state.startScan([&] {
        ++runs;
        throw std::runtime_error("unexpected");
    });
    EXPECT_FALSE(second == first);
    EXPECT_THROW(second.value(), std::runtime_error);
    ASSERT_TRUE(waitUntil([&] { return !state.isScanning(); }));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(state.lastScanCompletedAt(), Date::sinceReferenceDate(2));
}

TEST(EngineState, AScanAskedForAgainWhileOneRunsPassesOnceMoreBeforeItEnds) {
    EngineState state;
    std::latch started(1);
    std::latch release(1);
    std::atomic<int> runs{0};
    auto work = [&] {
        // Only the first pass stops at the latches. The repeated pass must run straight through,
        // and counting the started latch below zero would be undefined behaviour.
        if (++runs == 1) {
            started.count_down();
            release.wait();
        }
    };
    Job<void> first = state.startScan(work);
    // Without this wait the second request could arrive before the first pass had begun, and the
    // test would no longer show a pass being repeated.
    started.wait();
    // What the running pass recorded may be gone (the index was deleted): the same job passes again.
    Job<void> again = state.startScan(work, /*again=*/true);
    EXPECT_TRUE(again == first);
    EXPECT_TRUE(state.startScan(work, true) == first) << "asked twice, passed once more";
    release.count_down();
    again.value();
    EXPECT_EQ(runs.load(), 2);
    ASSERT_TRUE(waitUntil([&] { return !state.isScanning(); }));

    // With none running, a scan asked for again is a new one, passing once.
    state.startScan(work, true).value();
    // The total is 3 and not 4: the earlier requests were used up by the one repeated pass, and
    // none is left over for the new scan.
    EXPECT_EQ(runs.load(), 3);
}

// Watchers over a temporary folder, each on its own scripted inotify so that a test sees it stop.
class EngineStateWatchers : public ::testing::Test {
  protected:
    // The watcher accepts every path and ignores changes, as only its life matters here. It is
    // given the address of the scripted inotify, which must therefore outlive it.
    std::unique_ptr<FileWatcher> watcher(testsupport::ScriptedInotify& inotify) {
        return std::make_unique<FileWatcher>(
            std::vector<std::string>{folder.path().string()}, [](std::string_view) { return true; },
            [](FileChanges) {}, FileWatcher::Options{nullptr, &inotify});
    }

    testsupport::TemporaryFolder folder;
    testsupport::ScriptedInotify inotifies[4];
    // Declared last so that it is destroyed first, together with the watcher it holds, while the
    // inotify instances and the folder still exist.
    EngineState state;
};

TEST_F(EngineStateWatchers, KeepsTheWatcherOfTheNewestRevision) {
    state.setWatcher(watcher(inotifies[0]), {"/zero"}, 0);
    state.setWatcher(watcher(inotifies[1]), {"/two"}, 2);
    EXPECT_FALSE(inotifies[0].isOpen());  // replaced and stopped
    state.setWatcher(watcher(inotifies[2]), {"/one"}, 1);
    EXPECT_FALSE(inotifies[2].isOpen());  // refused and stopped
    EXPECT_TRUE(inotifies[1].isOpen());
    EXPECT_EQ(state.watcherRevision(), 2);
    EXPECT_EQ(state.watchedFolders(), std::vector<std::string>{"/two"});
    // An equal revision replaces the watcher as well; only a lower one is refused, as revision 1
    // was after 2.
    state.setWatcher(watcher(inotifies[3]), {"/two again"}, 2);
    EXPECT_FALSE(inotifies[1].isOpen());
    EXPECT_TRUE(inotifies[3].isOpen());
    EXPECT_EQ(state.watchedFolders(), std::vector<std::string>{"/two again"});
}

TEST_F(EngineStateWatchers, AWatcherThatDoesNotRunCoversNoFolders) {
    state.setWatcher(watcher(inotifies[0]), {"/running"}, 0);
    // The failure is set up before the watcher is handed over. Such a watcher still takes the
    // place of the old one and records its revision, but its folders are not reported as watched.
    inotifies[1].failOpen();
    state.setWatcher(watcher(inotifies[1]), {"/home/me"}, 1);
    EXPECT_TRUE(state.watchedFolders().empty());
    EXPECT_EQ(state.watcherRevision(), 1);
    EXPECT_FALSE(inotifies[0].isOpen());
}

}  // namespace
}  // namespace nimbret
