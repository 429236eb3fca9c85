/*
 * Watches folder trees through inotify and checks which events reach the callback, and when. The
 * stream puts a watch on each accepted folder, turns kernel events into flagged paths and delivers
 * them in batches on a serial queue. Time comes from a manual clock, so a delivery held back by
 * the latency arrives only when a test advances the clock. Some tests change real folders; others
 * use a scripted inotify to produce overflows, refused watches or a failed start. Tests that
 * expect silence write a marker last and wait for it, since events arrive in order.
 */
#include "platform/files/FileEventStream.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "support/ScriptedInotify.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret::files {
namespace {

namespace fs = std::filesystem;
namespace flag = FileEventFlag;
using namespace std::chrono_literals;
using nimbret::testsupport::waitUntil;

// The batches a stream delivered.
class Batches {
  public:
    // The callback keeps a pointer to this object, so the object has to outlive every delivery.
    // Batches arrive on the queue while the test reads from its own thread, hence the lock.
    FileEventStream::Callback callback() {
        return [this](std::vector<FileEvent> events) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(events));
        };
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    // Returns a copy made under the lock. The two searches below work on such a copy and take no
    // lock themselves; the mutex isn't recursive, so locking it around this call would deadlock.
    std::vector<FileEvent> events() const {
        std::lock_guard lock(mutex_);
        std::vector<FileEvent> all;
        for (const auto& batch : batches_) all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    // Whether an event of `path` carries every bit of `flags`.
    bool has(const std::string& path, std::uint32_t flags) const {
        auto all = events();
        return std::any_of(all.begin(), all.end(),
                           [&](const FileEvent& e) { return e.path == path && (e.flags & flags) == flags; });
    }
    // Matches any part of the path, so a test has to pick names that occur nowhere else in its
    // tree.
    bool mentions(const std::string& text) const {
        auto all = events();
        return std::any_of(all.begin(), all.end(),
                           [&](const FileEvent& e) { return e.path.find(text) != std::string::npos; });
    }

  private:
    mutable std::mutex mutex_;
    // Batches are kept apart because the timing tests count deliveries, not events.
    std::vector<std::vector<FileEvent>> batches_;
};

// A stream over one root of a temporary folder, timed by a manual clock. Folders named "skipped" or
// beginning with "." are not watched.
class FileEventStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root); }

    // Without an inotify argument the stream uses its default one and sees real changes on disk; a
    // scripted one reports only what a test emits.
    std::unique_ptr<FileEventStream> makeStream(std::vector<std::string> roots, Inotify* inotify = nullptr) {
        return std::make_unique<FileEventStream>(
            std::move(roots),
            [](const std::string& folder) {
                // Only the last part of the path is judged, so a hidden folder above the root
                // makes no difference.
                auto name = fs::path(folder).filename().string();
                return name != "skipped" && !name.starts_with(".");
            },
            queue, batches.callback(), FileEventStream::Options{latency, inotify});
    }
    std::unique_ptr<FileEventStream> start(Inotify* inotify = nullptr) {
        auto stream = makeStream({root}, inotify);
        EXPECT_TRUE(stream->start());
        return stream;
    }
    // Waits for `condition`, letting the latency pass again and again meanwhile.
    template <class Condition>
    ::testing::AssertionResult eventually(Condition condition) {
        // Each poll moves the clock a full latency ahead, so a waiting delivery falls due whenever
        // it was scheduled. Tests about timing use waitUntil instead, which leaves the clock
        // alone.
        return waitUntil([&] {
            clock.advance(latency);
            return condition();
        });
    }

    static constexpr ContinuousClock::duration latency = 2s;
    // The order of the members matters: root is built from the temporary folder, and the queue,
    // declared last, is destroyed first, while the clock and the batches it uses still exist.
    testsupport::TemporaryFolder temporary;
    const std::string root = (temporary / "root").string();
    Batches batches;
    ManualClock clock;
    SerialQueue queue{"test.events", JobPriority::utility, Executor::shared(), clock};
};

TEST_F(FileEventStreamTest, MapsChangesOfFilesAndFolders) {
    fs::create_directories(root + "/a");
    auto stream = start();
    // The folder "a" existed before the start and is already watched, so none of the quick changes
    // to its file can come before the watch.
    temporary.write("root/a/note.txt", "words");
    fs::create_directory(root + "/b");
    fs::rename(root + "/a/note.txt", root + "/a/renamed.txt");
    fs::permissions(root + "/a/renamed.txt", fs::perms::owner_read);
    fs::remove(root + "/a/renamed.txt");
    fs::remove(root + "/b");
    temporary.write("root/marker.txt", "");

    // The marker is the last change, so once its event has been delivered the earlier ones have
    // been too.
    ASSERT_TRUE(eventually([&] { return batches.has(root + "/marker.txt", flag::itemIsFile); }));
    struct Expected {
        std::string path;
        std::uint32_t flags;
    };
    // A rename has to be reported under both the old and the new name, and writing a new file as
    // both a creation and a modification.
    for (const auto& e :
         std::vector<Expected>{{root + "/a/note.txt", flag::itemIsFile | flag::itemCreated},
                               {root + "/a/note.txt", flag::itemIsFile | flag::itemModified},
                               {root + "/a/note.txt", flag::itemIsFile | flag::itemRenamed},
                               {root + "/a/renamed.txt", flag::itemIsFile | flag::itemRenamed},
                               {root + "/a/renamed.txt", flag::itemIsFile | flag::itemInodeMetaMod},
                               {root + "/a/renamed.txt", flag::itemIsFile | flag::itemRemoved},
                               {root + "/b", flag::itemIsDir | flag::itemCreated},
                               {root + "/b", flag::itemIsDir | flag::itemRemoved}}) {
        EXPECT_TRUE(batches.has(e.path, e.flags)) << e.path << " " << std::hex << e.flags;
    }
    // Folder events never carry the file flag, and file events never the folder flag.
    for (const auto& event : batches.events()) {
        EXPECT_NE(event.flags & (flag::itemIsFile | flag::itemIsDir), flag::itemIsFile | flag::itemIsDir)
            << event.path;
    }
}

TEST_F(FileEventStreamTest, WatchesFoldersAsTheyComeAndGo) {
    auto stream = start();
    EXPECT_EQ(stream->watchCount(), 1u);
    fs::create_directories(root + "/new/deep");
    // The clock stands still here: watches are added as events are read, without waiting for a
    // delivery. Three are the root, "new" and "new/deep". Waiting for them makes sure that the
    // next file is created in a folder already watched.
    ASSERT_TRUE(waitUntil([&] { return stream->watchCount() == 3; }));
    temporary.write("root/new/deep/first.md", "x");
    ASSERT_TRUE(eventually([&] { return batches.has(root + "/new/deep/first.md", flag::itemCreated); }));

    // A renamed folder's tree reports its new paths.
    fs::rename(root + "/new", root + "/moved");
    ASSERT_TRUE(
        eventually([&] { return batches.has(root + "/moved", flag::itemIsDir | flag::itemRenamed); }));
    // The watch on "deep" was made under the old name, so this shows that paths below a renamed
    // folder are brought up to date as well.
    temporary.write("root/moved/deep/second.md", "x");
    ASSERT_TRUE(eventually([&] { return batches.has(root + "/moved/deep/second.md", flag::itemCreated); }));
    EXPECT_EQ(stream->watchCount(), 3u);

    // A folder moved out is no longer watched; one moved in is.
    fs::create_directories(temporary / "outside/inner");
    fs::rename(root + "/moved", (temporary / "outside/gone").string());
    fs::rename((temporary / "outside/inner").string(), root + "/arrived");
    // From three watches the move out takes two, "moved" and "moved/deep", and the move in adds
    // one, which leaves the root and "arrived".
    ASSERT_TRUE(waitUntil([&] { return stream->watchCount() == 2; }));
    // Written before the file that is waited for, so an event for it would already have been
    // delivered when its absence is checked.
    temporary.write("outside/gone/deep/unseen.md", "x");
    temporary.write("root/arrived/seen.md", "x");
    ASSERT_TRUE(eventually([&] { return batches.has(root + "/arrived/seen.md", flag::itemCreated); }));
    EXPECT_FALSE(batches.mentions("unseen"));

    // A deleted folder's watch ends.
    fs::remove_all(root + "/arrived");
    ASSERT_TRUE(waitUntil([&] { return stream->watchCount() == 1; }));
}

TEST_F(FileEventStreamTest, RefusedFoldersAndTheirTreesGiveNothing) {
    fs::create_directories(root + "/.hidden/inner");
    fs::create_directories(root + "/skipped");
    fs::create_directories(root + "/kept");
    auto stream = start();
    // Only the root and "kept" are watched. The folder "inner" would pass the filter by its own
    // name but lies in a refused tree.
    EXPECT_EQ(stream->watchCount(), 2u);
    temporary.write("root/.hidden/inner/a.txt", "x");
    temporary.write("root/skipped/b.txt", "x");
    // Folders made after the start go through the same filter, both below a refused folder and
    // directly in the root.
    fs::create_directories(root + "/skipped/made/later");
    fs::create_directories(root + "/.later");
    temporary.write("root/.later/c.txt", "x");
    temporary.write("root/kept/marker.txt", "x");
    ASSERT_TRUE(eventually([&] { return batches.has(root + "/kept/marker.txt", flag::itemCreated); }));
    EXPECT_FALSE(batches.mentions("a.txt"));
    EXPECT_FALSE(batches.mentions("b.txt"));
    EXPECT_FALSE(batches.mentions("c.txt"));
    EXPECT_FALSE(batches.mentions("made"));
    EXPECT_EQ(stream->watchCount(), 2u);
}

TEST_F(FileEventStreamTest, FirstEventsAfterAQuietSpellComeAtOnceLaterOnesAfterTheLatency) {
    // Each change is one system call, so its event is read at once.
    auto stream = start();
    fs::create_directory(root + "/one");
    ASSERT_TRUE(waitUntil([&] { return batches.count() == 1; }));  // no time had to pass
    fs::create_directory(root + "/two");
    // Advancing the clock before the delivery has gone to sleep on it would make the delivery wait
    // from the later time, so the test first waits for the sleeper.
    clock.waitForSleepers(1);  // the delivery waits for the latency
    // The queue runs one job at a time, so when this empty job returns, the jobs queued before it
    // are done and a delivery made too early would show in the count.
    queue.sync([] {});
    EXPECT_EQ(batches.count(), 1u);
    // At 1.999 of the 2 seconds nothing may arrive; the last millisecond brings the batch.
    clock.advance(latency - 1ms);
    queue.sync([] {});
    EXPECT_EQ(batches.count(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return batches.count() == 2; }));
    EXPECT_TRUE(batches.has(root + "/two", flag::itemCreated));
    // The last event came a latency ago, though the last delivery is more recent: a quiet spell.
    clock.advance(latency / 4);
    fs::create_directory(root + "/three");
    // "two" happened at 0 s and was delivered at 2 s, and it's now 2.5 s. Counted from the last
    // event, more than the latency has passed, so "three" comes at once; counted from the last
    // delivery, only half a second has, and it would have to wait.
    ASSERT_TRUE(waitUntil([&] { return batches.count() == 3; }));
}

TEST_F(FileEventStreamTest, DeletedOrMovedRootChanges) {
    const std::string second = (temporary / "second").string();
    fs::create_directories(root + "/sub");
    fs::create_directories(second);
    auto stream = makeStream({root, second});
    ASSERT_TRUE(stream->start());
    // Both roots and "sub" share one stream, with one watch for each folder.
    EXPECT_EQ(stream->watchCount(), 3u);
    fs::remove_all(root);
    fs::rename(second, (temporary / "elsewhere").string());
    // Removing and renaming a root are reported alike, under the path the stream was started with.
    ASSERT_TRUE(eventually(
        [&] { return batches.has(root, flag::rootChanged) && batches.has(second, flag::rootChanged); }));
    ASSERT_TRUE(waitUntil([&] { return stream->watchCount() == 0; }));
}

TEST_F(FileEventStreamTest, StoppingDropsWhatWaitsAndEndsTheInstance) {
    testsupport::ScriptedInotify inotify;
    auto stream = start(&inotify);
    // A scripted event has to carry the number that the stream got for its folder, or it would
    // belong to no watch.
    const int watch = inotify.watchOf(root);
    inotify.emit({{watch, IN_CREATE, 0, "first.txt"}});
    ASSERT_TRUE(waitUntil([&] { return batches.count() == 1; }));
    inotify.emit({{watch, IN_CREATE, 0, "second.txt"}});
    // Makes sure that the second event is really waiting for its delivery; stopping sooner might
    // only show that the event hadn't been read yet.
    clock.waitForSleepers(1);
    stream->stop();
    // Checked without waiting, so stop() must have closed the instance by the time it returns.
    EXPECT_FALSE(inotify.isOpen());
    clock.advance(latency);
    // The time for the held delivery has passed and the queue has run what was due, so a batch
    // that survived the stop would be counted by now.
    queue.sync([] {});
    EXPECT_EQ(batches.count(), 1u);
    // Stopping a stopped stream has to be allowed.
    stream->stop();
}

TEST_F(FileEventStreamTest, OverflowReportsDroppedEventsAndWatchesTheDiskAgain) {
    testsupport::ScriptedInotify inotify;
    fs::create_directories(root + "/kept");
    fs::create_directories(root + "/removed");
    auto stream = start(&inotify);
    EXPECT_EQ(stream->watchCount(), 3u);
    // Changes whose events the kernel's queue lost.
    fs::create_directories(root + "/lost/inner");
    // These changes happen on the real disk, but the scripted inotify stays silent about them,
    // just as if their events had been lost.
    fs::remove(root + "/removed");
    // An overflow concerns the whole queue, so the kernel reports it with the watch number -1 and
    // no name.
    inotify.emit({{-1, IN_Q_OVERFLOW, 0, ""}});
    ASSERT_TRUE(eventually([&] { return batches.has(root, flag::kernelDropped); }));
    // The tree is read afresh: "removed" loses its watch while "lost" and "lost/inner" gain
    // theirs, so three watches become four.
    EXPECT_EQ(inotify.watchedPaths(),
              (std::vector<std::string>{root, root + "/kept", root + "/lost", root + "/lost/inner"}));
    EXPECT_EQ(stream->watchCount(), 4u);
}

TEST_F(FileEventStreamTest, AFolderThatCannotBeWatchedAsksForAScanOfItsTree) {
    fs::create_directories(root + "/a/below");
    fs::create_directories(root + "/b");
    struct Case {
        int error;
        bool mustScan;
    };
    // ENOSPC is what inotify gives when the user's limit of watches is reached. There and with
    // EACCES the folder exists but its changes go unseen, so the listener is told to scan it. With
    // ENOENT the folder has gone and there is nothing to scan.
    for (auto c : {Case{ENOSPC, true}, Case{EACCES, true}, Case{ENOENT, false}}) {
        SCOPED_TRACE(c.error);
        // New for each case, so a scan request from one error number can't be taken for one from
        // the next.
        Batches seen;
        testsupport::ScriptedInotify inotify;
        inotify.refuse(root + "/a", c.error);
        FileEventStream stream({root}, [](const std::string&) { return true; }, queue, seen.callback(),
                               {latency, &inotify});
        ASSERT_TRUE(stream.start());
        // "a/below" isn't watched either: the stream doesn't go further down from a folder it
        // couldn't watch.
        EXPECT_EQ(inotify.watchedPaths(), (std::vector<std::string>{root, root + "/b"}));
        inotify.emit({{inotify.watchOf(root + "/b"), IN_CREATE, 0, "marker.txt"}});
        ASSERT_TRUE(eventually([&] { return seen.mentions("marker.txt"); }));
        // The marker has arrived by now, so a scan request made at the start would be among the
        // batches, and its absence for ENOENT means something.
        EXPECT_EQ(seen.has(root + "/a", flag::mustScanSubDirs), c.mustScan);
        stream.stop();
    }
}

TEST_F(FileEventStreamTest, DoesNotStartWithoutAnInstance) {
    testsupport::ScriptedInotify inotify;
    inotify.failOpen();
    auto stream = makeStream({root}, &inotify);
    // The failure is a return value, not an exception, and leaves no watch behind.
    EXPECT_FALSE(stream->start());
    EXPECT_EQ(stream->watchCount(), 0u);
}

}  // namespace
}  // namespace nimbret::files
