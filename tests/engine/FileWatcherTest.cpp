/*
 * Tests how a file watcher gathers events into batches, when it hands them over and how it shuts
 * down. Scripted inotify records go in through emit, the watcher turns them into changes, and a
 * handler usually stores the batches in Received, from which the tests read copies. A manual clock
 * decides when a batch is due, so the tests move time on instead of waiting for it. The last test
 * uses the real inotify and a real folder tree.
 */
#include "NimbretCore/engine/FileWatcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "NimbretCore/indexing/FileScanner.h"
#include "support/ScriptedInotify.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbret::testsupport::waitUntil;

// The batches a watcher handed over.
class Received {
  public:
    // The returned function keeps a pointer to this object, so a Received must outlive the watcher
    // that calls it. Batches arrive on another thread than the one that reads them, hence the
    // lock.
    FileWatcher::Handler handler() {
        return [this](FileChanges changes) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(changes));
        };
    }
    std::vector<FileChanges> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    FileChanges all() const {
        FileChanges merged;
        // Iterates over a copy, so the mutex is not held while merging.
        for (const auto& batch : batches()) merged.merge(batch);
        return merged;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<FileChanges> batches_;
};

// A watcher over one temporary root whose events a test scripts, timed by a manual clock.
class FileWatcherTest : public ::testing::Test {
  protected:
    // The folder test captures the fixture, and the clock and inotify are passed by address, so
    // the watcher must be gone before the fixture is. The tests keep it in a local variable for
    // that.
    std::unique_ptr<FileWatcher> watch(FileWatcher::Handler handler) {
        return std::make_unique<FileWatcher>(
            std::vector<std::string>{root},
            [this](std::string_view folder) { return folder.starts_with(root); }, std::move(handler),
            FileWatcher::Options{&clock, &inotify});
    }
    // Emits `records` of the root's watch and waits until the stream has read them.
    void emit(std::vector<files::InotifyRecord> records) {
        // Overwrites the watch number in the records, so the numbers that tests write there have
        // no effect.
        for (auto& record : records) record.watch = inotify.watchOf(root);
        inotify.emit(records);
        // Drained means read, not delivered: the batch still needs the clock to pass its delay. A
        // failure here leaves only emit, and the calling test goes on.
        ASSERT_TRUE(waitUntil([&] { return inotify.drained(); }));
    }
    // Waits for `condition`, letting `step` pass again and again meanwhile.
    template <class Condition>
    ::testing::AssertionResult eventually(Condition condition, ContinuousClock::duration step = 500ms) {
        // The clock moves in each round rather than once, because a delivery may be scheduled only
        // after an earlier step has passed. A timer that starts late is then still reached by a
        // later step.
        return waitUntil([&] {
            clock.advance(step);
            return condition();
        });
    }

    // Must stay above root, which is initialised from its path.
    testsupport::TemporaryFolder temporary;
    const std::string root = temporary.path().string();
    ManualClock clock;
    testsupport::ScriptedInotify inotify;
    Received received;
};

TEST_F(FileWatcherTest, EventsWithinTheDelayMakeOneBatch) {
    auto watcher = watch(received.handler());
    ASSERT_TRUE(watcher->isRunning());
    std::vector<files::InotifyRecord> records;
    FileChanges expected;
    for (int i = 0; i < 10; ++i) {
        records.push_back({0, IN_CLOSE_WRITE, 0, "note" + std::to_string(i) + ".md"});
        expected.files.insert(root + "/note" + std::to_string(i) + ".md");
    }
    // These add one folder to the ten files and nothing else: note0.md is already in the batch,
    // and the extension .exe does not qualify.
    records.push_back({0, IN_CREATE | IN_ISDIR, 0, "folder"});
    records.push_back({0, IN_MODIFY, 0, "note0.md"});
    records.push_back({0, IN_CREATE, 0, "program.exe"});
    expected.directories.insert(root + "/folder");
    emit(records);
    // Without this wait the clock could move before the delivery is scheduled, and the 499 ms and
    // 1 ms below would not add up to the delay of 500 ms.
    clock.waitForSleepers(1);  // the delivery is due in half a second
    clock.advance(499ms);
    EXPECT_TRUE(received.batches().empty());
    clock.advance(1ms);
    // The handler runs on another thread, so the batch may show up a little after the clock has
    // reached its time.
    ASSERT_TRUE(waitUntil([&] { return !received.batches().empty(); }));
    EXPECT_EQ(received.batches(), std::vector<FileChanges>{expected});
}

TEST_F(FileWatcherTest, EventsThatDoNotQualifyDeliverNothing) {
    auto watcher = watch(received.handler());
    // The first record fails by its extension, the second because a folder was merely modified.
    emit({{0, IN_CREATE, 0, "program.exe"}, {0, IN_MODIFY | IN_ISDIR, 0, "folder"}});
    emit({{0, IN_CREATE, 0, "marker.txt"}});
    // Had the first delivery scheduled a batch, an empty one would come first.
    ASSERT_TRUE(eventually([&] { return !received.batches().empty(); }));
    EXPECT_EQ(received.batches(), (std::vector<FileChanges>{{{root + "/marker.txt"}, {}, false}}));
}

TEST_F(FileWatcherTest, AnOverflowAsksForAFullScanThatStillCarriesItsPaths) {
    auto watcher = watch(received.handler());
    // The overflow record carries no name. It must neither discard the path read before it nor end
    // the batch for the one after it.
    emit(
        {{0, IN_CREATE, 0, "before.txt"}, {-1, IN_Q_OVERFLOW, 0, ""}, {0, IN_CREATE | IN_ISDIR, 0, "after"}});
    ASSERT_TRUE(eventually([&] { return !received.batches().empty(); }));
    EXPECT_EQ(received.batches(),
              (std::vector<FileChanges>{{{root + "/before.txt"}, {root + "/after"}, true}}));
}

TEST_F(FileWatcherTest, ABatchStartsWithTheFirstEventAfterADelivery) {
    auto watcher = watch(received.handler());
    emit({{0, IN_CREATE, 0, "first.txt"}});
    ASSERT_TRUE(eventually([&] { return received.batches().size() == 1; }));
    emit({{0, IN_CREATE, 0, "second.txt"}});
    ASSERT_TRUE(eventually([&] { return received.batches().size() == 2; }));
    // Only the second path is here: what was delivered once is not carried into the next batch.
    EXPECT_EQ(received.batches()[1], (FileChanges{{root + "/second.txt"}, {}, false}));
}

TEST_F(FileWatcherTest, ReleaseDropsThePendingBatchAndEndsTheStream) {
    auto watcher = watch(received.handler());
    emit({{0, IN_CREATE, 0, "pending.txt"}});
    // Makes sure that a batch is really pending when the watcher is released.
    clock.waitForSleepers(1);
    watcher.reset();
    EXPECT_FALSE(inotify.isOpen());  // the reading thread was joined before the instance closed
    clock.advance(10s);
    EXPECT_TRUE(received.batches().empty());
}

TEST_F(FileWatcherTest, ReleaseFromTheHandlerCompletes) {
    // Declared before it is assigned, so that the handler can refer to it. The clock stands still
    // until eventually runs, so the assignment is finished before the handler can be called.
    std::unique_ptr<FileWatcher> watcher;
    std::atomic<bool> released{false};
    watcher = watch([&](FileChanges) {
        // Destroys the watcher from within its own delivery. A release that waited here for the
        // running handler would wait for itself.
        watcher.reset();
        released = true;
    });
    emit({{0, IN_CREATE, 0, "a.txt"}});
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    EXPECT_FALSE(inotify.isOpen());
}

TEST_F(FileWatcherTest, ReleaseElsewhereWaitsForARunningDelivery) {
    // entered tells the test that the handler is running, and proceed holds the handler there
    // until the test lets it go.
    std::latch entered(1), proceed(1);
    std::atomic<bool> handlerReturned{false};
    auto watcher = watch([&](FileChanges) {
        entered.count_down();
        proceed.wait();
        handlerReturned = true;
    });
    emit({{0, IN_CREATE, 0, "a.txt"}});
    clock.waitForSleepers(1);
    clock.advance(500ms);
    entered.wait();
    std::atomic<bool> destroyed{false};
    std::thread releasing([&] {
        watcher.reset();
        // Takes the value of handlerReturned at the moment reset comes back, so it becomes true
        // only if the release waited for the handler.
        destroyed = handlerReturned.load();
    });
    std::this_thread::sleep_for(20ms);  // room for a release that does not wait to return too soon
    proceed.count_down();
    releasing.join();
    EXPECT_TRUE(destroyed);
}

TEST_F(FileWatcherTest, AStreamThatCannotStartNeverDelivers) {
    // Comes before watch, because a watcher is expected to be running as soon as it is
    // constructed.
    inotify.failOpen();
    auto watcher = watch([](FileChanges) { ADD_FAILURE() << "delivered"; });
    EXPECT_FALSE(watcher->isRunning());
}

// The real inotify under a home folder, with the file scanner's folder test.
TEST(FileWatcherOnDisk, ReportsChangesUnderTheRootsAndNotInSkippedFolders) {
    testsupport::TemporaryFolder temporary;
    const std::string home = (temporary / "home").string();
    for (const char* folder : {"Documents", ".cache", "node_modules", "Library"}) {
        fs::create_directories(fs::path(home) / folder);
    }
    const FileScanner scanner(SourceSettings{}, home);
    ManualClock clock;
    Received received;
    auto eventually = [&](auto condition) {
        return waitUntil([&] {
            clock.advance(500ms);
            return condition();
        });
    };
    // With no scripted inotify given, the watcher uses the system's. The clock is still manual, so
    // batches come only as eventually advances it.
    FileWatcher watcher(
        scanner.roots(), [&](std::string_view folder) { return scanner.acceptsDirectory(folder); },
        received.handler(), FileWatcher::Options{&clock, nullptr});
    ASSERT_TRUE(watcher.isRunning());
    const std::string documents = home + "/Documents";

    temporary.write("home/Documents/plan.txt", "plan");
    fs::create_directory(documents + "/made");
    // inotify does not watch subfolders by itself, so a file written into the new folder before
    // that has a watch of its own would raise no event.
    ASSERT_TRUE(eventually([&] { return received.all().directories.contains(documents + "/made"); }));
    temporary.write("home/Documents/made/paper.pdf", "%PDF");
    fs::rename(documents + "/plan.txt", documents + "/Plan.MD");
    fs::remove(documents + "/made/paper.pdf");
    temporary.write("home/Documents/tool.sh", "x");
    temporary.write("home/.cache/hidden.txt", "x");
    temporary.write("home/node_modules/skipped.md", "x");
    temporary.write("home/Library/library.txt", "x");
    fs::create_directories(home + "/.cache/deeper");
    // Written last as a fence: once it is reported, the absence of the skipped files means that
    // they were left out, not that they are late.
    temporary.write("home/marker.txt", "x");
    ASSERT_TRUE(eventually([&] { return received.all().files.contains(home + "/marker.txt"); }));

    const FileChanges all = received.all();
    // Names that no longer exist belong here too: plan.txt was renamed away and paper.pdf removed.
    // tool.sh is missing because of its extension, the others because of their folders.
    EXPECT_EQ(all.files, (std::set<std::string>{documents + "/plan.txt", documents + "/Plan.MD",
                                                documents + "/made/paper.pdf", home + "/marker.txt"}));
    EXPECT_EQ(all.directories, std::set<std::string>{documents + "/made"});
    EXPECT_FALSE(all.fullScan);
}

}  // namespace
}  // namespace nimbret
