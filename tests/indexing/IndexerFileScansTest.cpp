/*
 * Tests how a scan turns the files below the home folder and the included folders into stored
 * items, and removes the items whose files are gone. Some tests use real files, while others
 * inject a walk function whose result they choose, so that they can make it fail or hold it at a
 * gate. A typical test prepares files or stored items, runs scanFiles or filesChanged, then
 * compares the stored paths, their states, the recorded writes, the issues and the log. The gated
 * tests depend on order: close the gate, start the scan on another thread, wait for the walk to be
 * entered, make the competing request, then open the gate.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <future>

#include "indexing/IndexerFixture.h"
#include "platform/database/DatabaseError.h"
#include "platform/log/Log.h"
#include "store/StoreTestSupport.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::GatedWalk;
using testsupport::waitUntil;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Phase = IndexProgress::Phase;

// Captures the log for the life of the object.
class CapturedLog {
  public:
    // Passes sink_ to setSink while initialising previous_, and the destructor puts the earlier
    // sink back, so a capture covers only what is logged after its construction.
    CapturedLog() : previous_(log::setSink(sink_)) {}
    ~CapturedLog() { log::setSink(previous_); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : sink_->records()) out.push_back(record.message);
        return out;
    }

  private:
    // Must stay declared before previous_: members are initialised in declaration order, and the
    // initialiser of previous_ already reads sink_.
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
    std::shared_ptr<log::Sink> previous_;
};

// Seconds since 1970 from a "checked_..." value, which must be positional decimal with a point.
double checkedSeconds(const std::optional<std::string>& value) {
    EXPECT_TRUE(value);
    if (!value) return 0;
    EXPECT_NE(value->find('.'), std::string::npos) << *value;
    EXPECT_EQ(value->find_first_of("eE"), std::string::npos) << *value;
    double seconds = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    EXPECT_TRUE(error == std::errc() && end == value->data() + value->size()) << *value;
    return seconds;
}

// A folder is held only at a path separator, not by a bare prefix: "/a" absorbs "/a/b" and
// "/a/b/c" but neither "/ab" nor "/a-b". A trailing slash still counts as holding ("/a/" absorbs
// "/a/x") and is returned as it was given. No requests give no folders.
TEST(OutermostFoldersTest, KeepsEachFolderThatNoKeptFolderHolds) {
    struct Case {
        std::set<std::string> requests;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {{"/a/b", "/a", "/ab", "/a/b/c"}, {"/a", "/ab"}},
        {{"/a/", "/a/x"}, {"/a/"}},
        {{"/a", "/a-b"}, {"/a", "/a-b"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SourceScans::outermostFolders(c.requests), c.folders);
}

class IndexerFileScansTest : public testsupport::IndexerFixture {
  protected:
    // Gives the full path string under which a file of the home folder is stored, so that
    // expectations can use short relative names.
    std::string path(const std::string& relative) const { return (home / relative).string(); }
};

// Follows one tree through a first scan, an unchanged rescan, a rescan after changes on disk and a
// scan under narrower settings. Eight files are written but six are counted: the zip archive and
// the file in the hidden folder are left out.
TEST_F(IndexerFileScansTest, AFullScanRecordsTheTreeAndARescanRemovesExactlyWhatWentAway) {
    for (const char* name : {"a.txt", "Docs/b.md", "Docs/c.pdf", "Keep/d.txt", "Repo/e.txt", "Gone/f.txt"})
        writeFile(home / name);
    writeFile(home / "archive.zip");
    writeFile(home / ".hidden/g.txt");
    auto indexer = makeIndexer(homeSettings());
    CapturedLog log;
    // Read before the scan starts, so the check time stored by the scan can't be earlier than it.
    const double before = Date::now().unixSeconds();

    EXPECT_EQ(indexer->scanFiles(), 6);
    // Paths are expected in byte order, which puts the capitalised folders before "a.txt".
    EXPECT_EQ(storedPaths(),
              (std::vector<std::string>{path("Docs/b.md"), path("Docs/c.pdf"), path("Gone/f.txt"),
                                        path("Keep/d.txt"), path("Repo/e.txt"), path("a.txt")}));
    EXPECT_EQ(state(path("a.txt")), ItemState::waiting);
    EXPECT_EQ(store->item(path("Docs/c.pdf"))->kind, ItemKind::pdf);
    EXPECT_GE(checkedSeconds(store->meta("checked_file")), before);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Full scan found 6 files (0 gone, 0 paths skipped) in 0s"});
    // The unit of each item is kept here because an item that a later scan removes can no longer
    // be looked up, while its vector must still be checked.
    std::map<std::string, std::int64_t> units;
    for (const auto& stored : storedPaths()) units[stored] = index(stored);
    // Discards the writes of the first scan and of indexing, so the next call reports the rescan's
    // alone.
    takeWrites();

    // Unchanged: nothing is written but the check time.
    EXPECT_EQ(indexer->scanFiles(), 6);
    EXPECT_TRUE(takeWrites().empty());
    EXPECT_EQ(state(path("a.txt")), ItemState::indexed);

    // Four stored paths go away: a.txt, Docs/b.md under its old name, Repo/e.txt and Gone/f.txt.
    // With Docs/renamed.md new, three files remain. A rename therefore counts as one path gone and
    // one found.
    fs::remove(home / "a.txt");
    fs::rename(home / "Docs/b.md", home / "Docs/renamed.md");
    fs::create_directories(home / "Repo/.git");  // a repository is no longer entered
    fs::remove_all(home / "Gone");
    EXPECT_EQ(indexer->scanFiles(), 3);
    EXPECT_EQ(storedPaths(),
              (std::vector<std::string>{path("Docs/c.pdf"), path("Docs/renamed.md"), path("Keep/d.txt")}));
    // Only the new path is a write; removals and the two untouched files don't appear.
    EXPECT_EQ(takeWrites(), std::vector<std::string>{path("Docs/renamed.md")});
    // Removing an item must take its vector along, and the two surviving items must keep theirs.
    for (const auto& [stored, unit] : units) {
        const bool kept = stored == path("Docs/c.pdf") || stored == path("Keep/d.txt");
        EXPECT_EQ(hasVector(unit), kept) << stored;
    }
    EXPECT_EQ(log.messages().back(), "Full scan found 3 files (4 gone, 0 paths skipped) in 0s");

    // Settings a later start brings: the scan removes what they exclude.
    auto settings = homeSettings();
    settings.excludes = {path("Keep")};
    settings.excludedKinds = {ItemKind::pdf};
    // Of the three files left, Keep/d.txt falls to the excluded folder and Docs/c.pdf to the
    // excluded kind, although both still exist on disk.
    EXPECT_EQ(makeIndexer(settings)->scanFiles(), 1);
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("Docs/renamed.md")});
    EXPECT_FALSE(hasVector(units[path("Docs/c.pdf")]));
}

// Walking each root on its own would count 3 files for the home folder, 2 for Documents and 1 for
// Papers, six in all. The expected count of 3 shows that the nested roots are merged into the
// outermost one.
TEST_F(IndexerFileScansTest, FoldersIncludedInsideTheHomeFolderAreWalkedAndCountedOnce) {
    for (const char* name : {"a.txt", "Documents/b.md", "Documents/Papers/c.pdf"}) writeFile(home / name);
    auto settings = homeSettings();
    settings.includes = {path("Documents"), path("Documents/Papers")};
    auto indexer = makeIndexer(settings);
    CapturedLog log;
    EXPECT_EQ(indexer->scanFiles(), 3);
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{path("Documents/Papers/c.pdf"), path("Documents/b.md"),
                                                       path("a.txt")}));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Full scan found 3 files (0 gone, 0 paths skipped) in 0s"});
}

TEST_F(IndexerFileScansTest, AnIncludedFolderBeyondTheHomeFolderAndTheVolumesIsNeitherReadNorIndexed) {
    writeFile(home / "a.txt");
    writeFile(folder / "elsewhere/secret.txt");
    auto settings = homeSettings();
    settings.includes = {(folder / "elsewhere").string(), "/etc"};
    auto indexer = makeIndexer(settings);
    EXPECT_EQ(indexer->scanFiles(), 1);
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("a.txt")});
    // The flag is true for a folder that is refused because of where it lies; a root that is
    // missing or not mounted is reported with false.
    EXPECT_EQ(indexer->fileScanIssues(),
              (std::vector<FileScanIssue>{FileScanIssue((folder / "elsewhere").string(), true),
                                          FileScanIssue("/etc", true)}));
    // Nor is a changed file there taken in.
    indexer->filesChanged({(folder / "elsewhere/secret.txt").string()});
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("a.txt")});
}

// Separates two kinds of metadata: a newer last use causes no write on rescan, whereas a creation
// date that differs from the file's does.
TEST_F(IndexerFileScansTest, AChangedCreationDateIsWrittenAndALaterLastUseIsNot) {
    writeFile(home / "a.txt");
    auto indexer = makeIndexer(homeSettings());
    indexer->scanFiles();
    index(path("a.txt"));
    store->touch(path("a.txt"), Date::now());
    takeWrites();
    EXPECT_EQ(indexer->scanFiles(), 1);
    EXPECT_TRUE(takeWrites().empty());

    store->pool().write([&](db::Connection& db) {
        // Shifts the stored date rather than the file's own, so the next scan sees a difference of
        // 10 while the file itself is unchanged.
        db.execute("UPDATE item SET created = created - 10 WHERE path = ?", {path("a.txt")});
    });
    // Clears the record after the direct UPDATE, so what follows can only come from the scan.
    takeWrites();
    EXPECT_EQ(indexer->scanFiles(), 1);
    EXPECT_EQ(takeWrites(), std::vector<std::string>{path("a.txt")});
    EXPECT_EQ(state(path("a.txt")), ItemState::indexed);  // its signature did not change
}

// An absent root says nothing about its files, so their items must survive the scan. The item
// old.txt lies under the home folder, which can be walked, and is removed as usual.
TEST_F(IndexerFileScansTest, FilesUnderAMissingRootOrAnEmptyMountPointStay) {
    const fs::path disk = folder / "media/user/disk";
    const fs::path missing = folder / "media/missing";
    fs::create_directories(disk);
    // Lists the root file system alone, so the existing but empty disk folder is recognised as a
    // mount point with nothing mounted.
    writeFile(folder / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    auto settings = homeSettings();
    settings.includes = {disk.string(), missing.string()};
    const std::string onDisk = (disk / "paper.pdf").string();
    const std::string onMissing = (missing / "x.txt").string();
    store->record(fileItem(onDisk, ItemKind::pdf), "s");
    store->record(fileItem(onMissing), "s");
    const std::int64_t unit = index(onDisk);
    store->record(fileItem(path("old.txt")), "s");

    auto indexer = makeIndexer(settings);
    EXPECT_EQ(indexer->scanFiles(), 0);
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{onMissing, onDisk}));
    EXPECT_TRUE(hasVector(unit));
    EXPECT_EQ(indexer->fileScanIssues(),
              (std::vector<FileScanIssue>{FileScanIssue(disk.string(), false),
                                          FileScanIssue(missing.string(), false)}));

    // A walk that finds nothing and meets no issue leaves no file item.
    EXPECT_EQ(makeIndexer(settings, [](const FileScanner&) { return std::vector<Item>{}; })->scanFiles(), 0);
    EXPECT_TRUE(storedPaths().empty());
    EXPECT_FALSE(hasVector(unit));
}

// A folder scan may remove items below the requested folders only: b.txt is deleted on disk as
// well, yet its item stays because B was not asked for.
TEST_F(IndexerFileScansTest, AFolderScanTouchesOnlyItsFoldersAndTheirIssues) {
    writeFile(home / "A/a.txt");
    writeFile(home / "B/b.txt");
    auto settings = homeSettings();
    settings.includes = {(folder / "missing").string()};
    auto indexer = makeIndexer(settings);
    indexer->scanFiles();
    ASSERT_EQ(indexer->fileScanIssues().size(), 1u);
    fs::remove(home / "A/a.txt");
    fs::remove(home / "B/b.txt");
    writeFile(home / "A/new.txt");
    CapturedLog log;

    EXPECT_EQ(indexer->scanFiles(std::vector<std::string>{path("A")}), 1);
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{path("A/new.txt"), path("B/b.txt")}));
    EXPECT_EQ(indexer->fileScanIssues().size(), 1u);  // the issue lies outside the folder

    // An empty list is not the same as no argument: it scans no folder and removes nothing, where
    // a call without an argument runs a full scan.
    EXPECT_EQ(indexer->scanFiles(std::vector<std::string>{}), 0);
    EXPECT_EQ(storedPaths().size(), 2u);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Folder scan found 1 files (1 gone, 0 paths skipped) in 0s",
                                        "Folder scan found 0 files (0 gone, 0 paths skipped) in 0s"}));
}

// A failed walk must not be taken for an empty tree, which would remove kept.txt. The stored items
// stay, no check time is written and the progress returns to its default, so the same indexer can
// scan again.
TEST_F(IndexerFileScansTest, TheWalkErrorEndsTheScanAndTheNextScanStartsAfresh) {
    store->record(fileItem(path("kept.txt")), "s");
    bool fail = true;
    // The return type has to be spelled out because the braced list in the return statement can't
    // be deduced. Capturing fail by reference lets the test switch the same walk from failing to
    // working.
    auto indexer = makeIndexer(homeSettings(), [&](const FileScanner&) -> std::vector<Item> {
        if (fail) throw std::runtime_error("walk failed");
        return {fileItem(path("found.txt"))};
    });
    EXPECT_THROW(indexer->scanFiles(), std::runtime_error);
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("kept.txt")});
    EXPECT_FALSE(store->meta("checked_file"));
    EXPECT_EQ(indexer->progress(), IndexProgress{});
    fail = false;
    EXPECT_EQ(indexer->scanFiles(), 1);
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("found.txt")});
}

TEST_F(IndexerFileScansTest, AFailedRecordEndsTheScanKeepingWhatCameBeforeIt) {
    store->record(fileItem(path("vanished.txt")), "s");
    store->pool().write([](db::Connection& db) {
        // RAISE(ABORT) undoes just the refused INSERT and leaves earlier statements of an open
        // transaction in place, so the items before it in the slice can still be kept.
        db.execute(
            "CREATE TRIGGER refuse BEFORE INSERT ON item WHEN new.path LIKE '%refused%'\n"
            "  BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    // The failing item stands in the second slice of 100, after items of its own slice.
    std::vector<Item> walked;
    for (int i = 0; i < 150; ++i) walked.push_back(fileItem(path("f" + std::to_string(i) + ".txt")));
    // Inserting at index 120 puts f0 to f119 before the refused item and f120 right after it. The
    // first slice stores 100 items and the second stores 20 before it fails.
    walked.insert(walked.begin() + 120, fileItem(path("refused.txt")));
    auto indexer = makeIndexer(homeSettings(), [&](const FileScanner&) { return walked; });

    EXPECT_THROW(indexer->scanFiles(), db::DatabaseError);
    auto stored = storedPaths();
    EXPECT_EQ(stored.size(), 121u);  // the first 120 walked items and the vanished one
    // binary_search needs sorted input, which holds because storedPaths returns the paths in
    // order.
    EXPECT_TRUE(std::binary_search(stored.begin(), stored.end(), path("f119.txt")));
    EXPECT_FALSE(std::binary_search(stored.begin(), stored.end(), path("f120.txt")));
    // No walked item matches this one, so a completed scan would have removed it. After a failed
    // record, nothing is removed and no check time is written.
    EXPECT_TRUE(store->item(path("vanished.txt")));
    EXPECT_FALSE(store->meta("checked_file"));
    EXPECT_EQ(indexer->progress().phase, Phase::idle);
}

TEST_F(IndexerFileScansTest, ProgressGoesFromScanningBackToIdle) {
    for (int i = 0; i < 1100; ++i)
        writeFile(home / ("f" + std::to_string(i) + ".pdf"));  // no plain text: 151 would look generated
    auto indexer = makeIndexer(homeSettings());
    std::mutex mutex;
    std::vector<IndexProgress> reports;
    // The handler locks because reports may arrive on a thread other than the test's.
    indexer->setProgressHandler([&](const IndexProgress& progress) {
        std::lock_guard lock(mutex);
        reports.push_back(progress);
    });
    EXPECT_EQ(indexer->scanFiles(), 1100);
    std::lock_guard lock(mutex);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), (IndexProgress{Phase::scanning, 0}));
    // The last scanning report carries the full count, and the idle report after it keeps that
    // count instead of going back to 0.
    EXPECT_EQ(reports[reports.size() - 2], (IndexProgress{Phase::scanning, 1100}));
    EXPECT_EQ(reports.back(), (IndexProgress{Phase::idle, 1100}));
    // Checks the reports between the first and the last, which were compared above.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].phase, Phase::scanning);
        // Walk reports come every 500 files, or not at all when they arrive after the walk.
        EXPECT_TRUE(reports[i].scanned == 500 || reports[i].scanned == 1000 || reports[i].scanned == 1100);
    }
}

// The first walk result belongs to the old settings and must not be stored. The update comes after
// waitForCalls and before the gate opens, so it is sure to hit the pass in the middle of its walk.
TEST_F(IndexerFileScansTest, ASettingsUpdateDuringTheWalkDropsThePassForAFullOne) {
    GatedWalk walk({{fileItem(path("stale.txt"))}, {fileItem(path("fresh.txt"))}});
    walk.close();
    auto indexer = makeIndexer(homeSettings(), walk.walk());
    auto scan = std::async(std::launch::async, [&] { return indexer->scanFiles(); });
    walk.waitForCalls(1);
    indexer->update(homeSettings());
    walk.open();
    EXPECT_EQ(scan.get(), 1);
    EXPECT_EQ(walk.calls(), 2u);
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path("fresh.txt")});
}

// The full pass finds two files and the folder pass one, so both callers get 1, even the one that
// asked for the full scan. Other/kept.txt is removed by the full pass, while B/two.txt survives
// the folder pass although that walk doesn't return it.
TEST_F(IndexerFileScansTest, RequestsDuringAPassShareTheLoopAndItsLastCount) {
    // A folder request during a full pass gets its own folder pass; both callers get that pass's count.
    store->record(fileItem(path("Other/kept.txt")), "s");
    GatedWalk walk(
        {{fileItem(path("A/one.txt")), fileItem(path("B/two.txt"))}, {fileItem(path("A/one.txt"))}});
    walk.close();
    auto indexer = makeIndexer(homeSettings(), walk.walk());
    auto full = std::async(std::launch::async, [&] { return indexer->scanFiles(); });
    walk.waitForCalls(1);
    auto folderScan = std::async(std::launch::async,
                                 [&] { return indexer->scanFiles(std::vector<std::string>{path("A")}); });
    // The indexer is free while the walk waits: the second caller joins the loop.
    ASSERT_TRUE(waitUntil([&] { return indexer->pendingDirectories() == std::set<std::string>{path("A")}; }));
    walk.open();
    EXPECT_EQ(full.get(), 1);
    EXPECT_EQ(folderScan.get(), 1);
    EXPECT_EQ(walk.calls(), 2u);
    // The folder pass removed nothing outside its folder.
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{path("A/one.txt"), path("B/two.txt")}));
}

// A full pass covers the queued folders anyway, so the queue is emptied when one is requested. Two
// walks run instead of three, and the three callers all get the full pass's count of 2.
TEST_F(IndexerFileScansTest, AFullRequestDropsTheQueuedFolderRequests) {
    GatedWalk walk(
        {{fileItem(path("A/one.txt"))}, {fileItem(path("A/one.txt")), fileItem(path("B/two.txt"))}});
    walk.close();
    auto indexer = makeIndexer(homeSettings(), walk.walk());
    auto first = std::async(std::launch::async,
                            [&] { return indexer->scanFiles(std::vector<std::string>{path("A")}); });
    walk.waitForCalls(1);
    auto folder = std::async(std::launch::async,
                             [&] { return indexer->scanFiles(std::vector<std::string>{path("B")}); });
    // B must be seen in the queue before the full request is made; otherwise it could arrive later
    // and the test would not show that the queue is dropped.
    ASSERT_TRUE(waitUntil([&] { return indexer->pendingDirectories() == std::set<std::string>{path("B")}; }));
    auto full = std::async(std::launch::async, [&] { return indexer->scanFiles(); });
    ASSERT_TRUE(waitUntil([&] { return indexer->fullScanPending(); }));
    EXPECT_TRUE(indexer->pendingDirectories().empty());
    walk.open();
    EXPECT_EQ(first.get(), 2);
    EXPECT_EQ(folder.get(), 2);
    EXPECT_EQ(full.get(), 2);
    EXPECT_EQ(walk.calls(), 2u);
}

// The effect of an update depends on whether a loop is running: when idle it requests nothing, and
// during a loop it replaces the queued folder B by a full pass. The pending flag is down again
// once that pass is done.
TEST_F(IndexerFileScansTest, ASettingsUpdateWhileTheLoopRunsAsksForAFullPassInsteadOfTheQueuedFolders) {
    GatedWalk walk(
        {{fileItem(path("A/one.txt"))}, {fileItem(path("A/one.txt")), fileItem(path("B/two.txt"))}});
    walk.close();
    auto indexer = makeIndexer(homeSettings(), walk.walk());
    indexer->update(homeSettings());  // no loop runs: nothing is asked for
    EXPECT_FALSE(indexer->fullScanPending());
    auto first = std::async(std::launch::async,
                            [&] { return indexer->scanFiles(std::vector<std::string>{path("A")}); });
    walk.waitForCalls(1);
    auto folder = std::async(std::launch::async,
                             [&] { return indexer->scanFiles(std::vector<std::string>{path("B")}); });
    ASSERT_TRUE(waitUntil([&] { return !indexer->pendingDirectories().empty(); }));
    indexer->update(homeSettings());
    EXPECT_TRUE(indexer->fullScanPending());
    EXPECT_TRUE(indexer->pendingDirectories().empty());
    walk.open();
    EXPECT_EQ(first.get(), 2);
    EXPECT_EQ(folder.get(), 2);
    EXPECT_EQ(walk.calls(), 2u);
    EXPECT_FALSE(indexer->fullScanPending());
}

// Gives the filesChanged tests a suite name of their own while keeping the fixture and path().
class FilesChangedTest : public IndexerFileScansTest {};

// One call covers a repeated path, a deleted file, hidden and excluded files, a file on an
// unmounted disk, an edited file, a new file and a path that never existed. Each is judged by
// itself, so one outcome must not affect the others.
TEST_F(FilesChangedTest, RecordsRemovesOrReportsEachPath) {
    for (const char* name : {"kept.txt", "deleted.txt", ".hidden/h.txt", "Private/p.txt", "edited.txt"})
        writeFile(home / name);
    const fs::path disk = folder / "media/user/disk";
    writeFile(disk / "paper.pdf");
    // The second entry marks the disk as mounted, so the first scan takes in paper.pdf.
    writeFile(folder / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:17 / " + disk.string() +
                                        " rw - ext4 /dev/sdb1 rw\n");
    auto settings = homeSettings();
    settings.includes = {disk.string()};
    makeIndexer(settings)->scanFiles();
    // Stores items that the rules of the later indexer refuse, so the test can show that a change
    // report removes them, although both files still exist.
    for (const char* name : {".hidden/h.txt", "Private/p.txt"}) store->record(fileItem(path(name)), "s");
    std::map<std::string, std::int64_t> units;
    for (const auto& stored : storedPaths()) units[stored] = index(stored);
    // The disk is unmounted: its empty mount point stays behind.
    fs::remove(disk / "paper.pdf");
    writeFile(folder / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    fs::remove(home / "deleted.txt");
    writeFile(home / "edited.txt", "a longer text");
    writeFile(home / "new.txt");
    settings.excludes = {path("Private")};
    // A new indexer is made because Private is excluded only from here on.
    auto indexer = makeIndexer(settings);
    takeWrites();

    indexer->filesChanged({path("kept.txt"), path("kept.txt"), path("deleted.txt"), path(".hidden/h.txt"),
                           path("Private/p.txt"), (disk / "paper.pdf").string(), path("edited.txt"),
                           path("new.txt"), path("never-there.txt")});

    struct Expected {
        std::string path;
        std::optional<ItemState> state;  // nothing: no item
        bool hasVector;
    };
    const Expected expected[] = {
        {path("kept.txt"), ItemState::indexed, true},
        {path("deleted.txt"), std::nullopt, false},
        {path(".hidden/h.txt"), std::nullopt, false},
        {path("Private/p.txt"), std::nullopt, false},
        {(disk / "paper.pdf").string(), ItemState::indexed, true},
        {path("edited.txt"), ItemState::waiting, true},  // its vector goes when it is indexed again
        {path("new.txt"), ItemState::waiting, false},
        {path("never-there.txt"), std::nullopt, false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(state(e.path), e.state);
        // Paths that had no item before have no unit. Without this check, operator[] would insert
        // a unit of 0 and look up its vector.
        if (units.count(e.path)) {
            EXPECT_EQ(hasVector(units[e.path]), e.hasVector);
        }
    }
    auto writes = takeWrites();
    // Sorted because the test fixes which paths are written, not their order. The unchanged
    // kept.txt is among them, unlike in a rescan, and appears once although it was passed twice.
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, (std::vector<std::string>{path("edited.txt"), path("kept.txt"), path("new.txt")}));
    EXPECT_EQ(indexer->fileScanIssues(), std::vector<FileScanIssue>{FileScanIssue(disk.string(), false)});
    EXPECT_EQ(indexer->progress(), IndexProgress{});
}

// The injected walk returns a hidden file, which puts an item under the hidden folder without
// passing the real walker's rules. Had that folder been queued along with Docs, the empty second
// walk would have removed this item.
TEST_F(FilesChangedTest, WhileAScanRunsTheAcceptedFoldersAreQueuedAndTheFilesRecordedAtOnce) {
    GatedWalk walk({{fileItem(path(".hidden/other.txt"))}, {}});
    walk.close();
    auto indexer = makeIndexer(homeSettings(), walk.walk());
    auto scan = std::async(std::launch::async, [&] { return indexer->scanFiles(); });
    walk.waitForCalls(1);
    writeFile(home / "Docs/new.txt");
    writeFile(home / ".hidden/h.txt");
    indexer->filesChanged({path("Docs/new.txt"), path(".hidden/h.txt")});
    // Checked while the gate is still closed, which proves that the file is recorded without
    // waiting for the running scan.
    EXPECT_EQ(state(path("Docs/new.txt")), ItemState::waiting);
    walk.open();
    // Returns only after the queued folder pass has run too, so the checks below see its result.
    scan.get();
    // A folder pass follows, for Docs only (the hidden folder is refused): its empty walk removes the file
    // under Docs and nothing under the hidden folder.
    EXPECT_EQ(walk.calls(), 2u);
    EXPECT_FALSE(store->item(path("Docs/new.txt")));
    EXPECT_TRUE(store->item(path(".hidden/other.txt")));
}

}  // namespace
}  // namespace nimbret
