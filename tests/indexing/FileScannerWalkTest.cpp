/*
 * Runs FileScanner over a real tree in a temporary folder and compares the items and issues with
 * what the fixture recorded. In SetUp, expect writes a file and notes its path, while a bare
 * writeFile makes one that must not come out. The walk helper gathers a scan into sorted paths, so
 * the order in which folders are read does not matter. The single-path checks, such as checkedItem
 * and acceptsDirectory, are tried on the same tree. Mounted volumes are imitated with a media
 * folder and a mountinfo file that some tests write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stop_token>

#include "NimbretCore/indexing/FileScanner.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "platform/files/FileError.h"
#include "support/FileSourceNames.h"
#include "support/PermissionBoundThread.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// Writes `size` bytes: small files get real text, large ones are sparse so that size limits cost no disk.
void writeFile(const fs::path& file, std::uintmax_t size = 5) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(std::min<std::uintmax_t>(size, 64), 'x');
    // Gives the file its exact length: for 209,715,200 bytes only 64 are written and the rest is a
    // hole, while a 5-byte file already has its size. The stream is closed by now, so no late
    // flush can change the length.
    fs::resize_file(file, size);
}

// Only the paths are sorted. Issues stay in the order in which the scan returned them, and tests
// compare them in that order.
struct Walk {
    std::vector<std::string> paths;  // sorted
    std::vector<Item> items;
    std::vector<FileScanIssue> issues;
};

// Without folders the scan covers all roots; with a list it is limited to those folders. An
// exception from the scan passes straight through and the items gathered so far are lost.
Walk walk(const FileScanner& scanner, std::optional<std::vector<std::string>> folders = std::nullopt) {
    Walk result;
    result.issues = scanner.scan(folders, [&](const Item& item) { result.items.push_back(item); });
    for (const auto& item : result.items) result.paths.push_back(item.path);
    std::sort(result.paths.begin(), result.paths.end());
    return result;
}

// A home folder with one case of every rule of the walk, and the paths that must come out as items.
class FileScannerWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        expect("a.txt");
        expect("REPORT.PDF");
        expect("photo.JPEG");
        expect("notes.Markdown");
        expect("README.md");
        // These are refused for different reasons: an unsupported or missing extension, a hidden
        // name, or a project file name such as license, changelog, security or authors, in any of
        // the letter cases shown and with or without a suffix. README.md is not among them and is
        // expected above.
        for (const char* name :
             {"archive.zip", "LICENSE.md", "License-MIT.txt", "CHANGELOG.md", "changelog_2023.txt",
              "Security.pdf", "authors.png", "noextension", ".hidden.txt"}) {
            writeFile(home / name);
        }
        writeFile(home / "empty.txt", 0);
        // The size limits include the limit itself. Plain text passes at 2 MiB (2,097,152 bytes)
        // and fails one byte later, PDFs do the same at 200 MiB and images at 40 MiB. A docx of
        // 3,000,000 bytes passes, so it is not held to the text limit, but one byte over 10 MiB is
        // too much.
        writeFile(home / "too-big.txt", 2'097'153);
        expect("largest.txt", 2'097'152);
        expect("three-megabytes.docx", 3'000'000);
        writeFile(home / "too-big.docx", 10'485'761);
        expect("largest.pdf", 209'715'200);
        writeFile(home / "too-big.pdf", 209'715'201);
        expect("largest.png", 41'943'040);
        writeFile(home / "too-big.png", 41'943'041);
        for (const char* extension :
             {"txt", "md", "markdown", "rtf", "html", "htm", "docx", "doc", "odt", "pdf", "png", "jpg",
              "jpeg", "heic", "heif", "tiff", "tif", "gif", "webp"}) {
            expect(std::string("Documents/kinds/file.") + extension);
        }
        writeFile(home / ".hidden/x.txt");
        writeFile(home / "Library/x.txt");
        writeFile(home / "Public/x.txt");
        expect("Documents/Public/x.txt");
        for (const char* name : testsupport::skippedFolderNames) {
            writeFile(home / "Documents/skipped" / name / "x.txt");
        }
        expect("Documents/Builds/x.txt");
        writeFile(home / "conductor/x.txt");
        writeFile(home / "Documents/Claude/x.txt");
        expect("Documents/Claude Notes/x.txt");
        // This file would be accepted on its own; the .git folder beside it keeps the whole folder
        // out.
        writeFile(home / "repo/x.txt");
        fs::create_directories(home / "repo/.git");
        writeFile(home / "worktree/x.txt");
        writeFile(home / "worktree/.git");  // a linked work tree's .git is a file
        // 151 pages is one more than the handwritten folder below has, and it makes all pages of
        // this folder drop out as generated. The PDF, the image and the docx next to them are
        // still expected.
        for (int i = 0; i < 151; ++i) writeFile(home / "generated" / ("page" + std::to_string(i) + ".html"));
        expect("generated/manual.pdf");
        expect("generated/figure.png");
        expect("generated/letter.docx");
        for (int i = 0; i < 150; ++i) expect("handwritten/page" + std::to_string(i) + ".html");
        // None of the three links may come out of the walk. Following this one would give
        // everything in Documents a second time.
        fs::create_directory_symlink(home / "Documents", home / "link-to-folder");
        fs::create_symlink(home / "a.txt", home / "link-to-file.txt");
        fs::create_symlink(home / "nowhere.txt", home / "dangling.txt");

        // An included folder: skipped names and the generated test do not apply inside it.
        expect(extra / "build/x.txt");
        for (int i = 0; i < 151; ++i) expect(extra / "generated" / ("page" + std::to_string(i) + ".html"));
    }

    // A relative path goes under the home; an absolute one is used as it stands, which is how the
    // files in extra are added. The list is sorted again after each addition because tests compare
    // it with the sorted paths of a Walk.
    void expect(const fs::path& relative, std::uintmax_t size = 5) {
        fs::path file = relative.is_absolute() ? relative : home / relative;
        writeFile(file, size);
        expected.push_back(file.string());
        std::sort(expected.begin(), expected.end());
    }

    FileScanner scanner(SourceSettings settings = {}) const {
        // With no includes given, extra becomes a root, so its files are in the result by default.
        // A test that passes includes of its own must name extra too if it compares with expected.
        if (settings.includes.empty()) settings.includes = {extra.string()};
        return FileScanner(settings, home.string(), volumes);
    }

    // Members are initialised in the order of their declaration, so folder has to stay ahead of
    // home, extra and volumes, which are built from its path.
    testsupport::TemporaryFolder folder;
    fs::path home = folder / "home";
    // Included folders outside the home folder lie on a mounted volume.
    fs::path extra = folder / "media/extra";
    // The first part lists where volumes may be mounted, the second is the mount table to read.
    // That file does not exist until a test writes it.
    files::RemovableVolumes volumes{{(folder / "media").string() + "/"}, folder / "mountinfo"};
    std::vector<std::string> expected;
};

TEST_F(FileScannerWalkTest, GivesExactlyTheAcceptedFilesAndNoIssues) {
    auto result = walk(scanner());
    EXPECT_EQ(result.paths, expected);
    EXPECT_TRUE(result.issues.empty());
}

TEST_F(FileScannerWalkTest, BuildsEachItemFromMetadataAlone) {
    auto result = walk(scanner());
    auto it = std::find_if(result.items.begin(), result.items.end(),
                           [&](const Item& item) { return item.path == (home / "largest.pdf").string(); });
    ASSERT_NE(it, result.items.end());
    struct stat status {};
    // A separate stat call supplies the modification time, so the scanner's date is checked
    // against the file system and not against itself.
    ASSERT_EQ(stat(it->path.c_str(), &status), 0);
    EXPECT_EQ(it->id, 0);
    EXPECT_EQ(it->source, ItemSource::file);
    EXPECT_EQ(it->kind, ItemKind::pdf);
    EXPECT_EQ(it->title, "largest.pdf");
    EXPECT_EQ(it->size, 209'715'200);
    EXPECT_EQ(static_cast<std::int64_t>(it->modified.unixSeconds()), status.st_mtim.tv_sec);
    EXPECT_LE(it->created, it->modified);
    EXPECT_FALSE(it->lastUsed);
    EXPECT_FALSE(it->metadataOnly);
    EXPECT_FALSE(it->message);
    EXPECT_EQ(FileScanner::signature(*it), "209715200-" + std::to_string(status.st_mtim.tv_sec) + "-0");
    // The walk and the single-file check agree.
    EXPECT_EQ(scanner().checkedItem(it->path), *it);
}

TEST_F(FileScannerWalkTest, ExcludedFoldersAndKindsAreLeftOut) {
    // One folder is given with a trailing slash and the other without; both must drop their whole
    // subtree.
    auto result =
        walk(scanner({.includes = {extra.string()},
                      .excludes = {(home / "Documents").string() + "/", (home / "generated").string()},
                      .excludedKinds = {ItemKind::image}}));
    std::vector<std::string> kept;
    // Derives the expected list by the same three exclusions. The pages in extra/generated stay,
    // because only the folder of that name under the home is excluded.
    for (const auto& path : expected) {
        bool image = FileScanner::kindForExtension(path.substr(path.rfind('.') + 1)) == ItemKind::image;
        if (!image && !path.starts_with((home / "Documents/").string()) &&
            !path.starts_with((home / "generated/").string())) {
            kept.push_back(path);
        }
    }
    EXPECT_EQ(result.paths, kept);
}

TEST_F(FileScannerWalkTest, AMissingRootGivesOneIssueAndAVanishedSubfolderNone) {
    auto missing = (folder / "media/missing").string();
    auto result = walk(scanner({.includes = {extra.string(), missing}}));
    EXPECT_EQ(result.paths, expected);
    EXPECT_EQ(result.issues, (std::vector<FileScanIssue>{FileScanIssue(missing, false)}));

    // A folder given to a folder scan that is not a root and does not exist gives no issue.
    result = walk(scanner(), std::vector<std::string>{(home / "Documents/gone").string()});
    EXPECT_TRUE(result.paths.empty());
    EXPECT_TRUE(result.issues.empty());
}

TEST_F(FileScannerWalkTest, AnUnmountedVolumesEmptyMountPointCountsAsAMissingRoot) {
    auto disk = folder / "media/user/disk";
    fs::create_directories(disk);
    auto settings = SourceSettings{.includes = {extra.string(), disk.string()}};
    // The table lists only the root file system, so disk is an empty folder and not a mount point.
    // It must be reported as missing; otherwise its files would look deleted while the volume is
    // just not mounted.
    std::ofstream(folder / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    auto result = walk(scanner(settings));
    EXPECT_EQ(result.paths, expected);
    EXPECT_EQ(result.issues, (std::vector<FileScanIssue>{FileScanIssue(disk.string(), false)}));
    // The exception lets a caller tell an absent volume from a file that is gone, for which
    // checkedItem returns nullopt. The plain item call gives nullopt in both cases.
    EXPECT_THROW(scanner(settings).checkedItem((disk / "paper.pdf").string()), FileScanIssue);
    EXPECT_EQ(scanner(settings).item((disk / "paper.pdf").string()), std::nullopt);

    // Mounted (even when empty), or holding anything, it is walked as usual.
    std::ofstream(folder / "mountinfo", std::ios::app)
        << "40 22 8:17 / " << disk.string() << " rw,nosuid - ext4 /dev/sdb1 rw\n";
    EXPECT_TRUE(walk(scanner(settings)).issues.empty());
    EXPECT_EQ(scanner(settings).checkedItem((disk / "paper.pdf").string()), std::nullopt);
    // Opening without the append flag empties the table first, so disk is unmounted again. Now the
    // file inside it is enough to make it count as present, even though it sits in a hidden
    // folder.
    std::ofstream(folder / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    writeFile(disk / ".Trash-1000/info");
    EXPECT_TRUE(walk(scanner(settings)).issues.empty());
}

TEST_F(FileScannerWalkTest, MountPointsWithEscapedNamesAreRecognised) {
    auto disk = folder / "media/user/My Disk";
    fs::create_directories(disk);
    std::string escaped = disk.string();
    // The mount table writes a space in a path as \040, its octal code. Unless that is decoded
    // before comparing, this mounted but empty folder would be reported as missing.
    escaped.replace(escaped.find(' '), 1, "\\040");
    std::ofstream(folder / "mountinfo") << "40 22 8:17 / " << escaped << " rw - vfat /dev/sdb1 rw\n";
    EXPECT_TRUE(walk(scanner({.includes = {disk.string()}})).issues.empty());
}

TEST_F(FileScannerWalkTest, NestedRootsAreWalkedOnceAndAMissingOneIsStillReported) {
    writeFile(home / ".hidden/notes/x.txt");
    const auto missing = (home / "Documents/missing").string();
    // Looking only at neighbours is enough to find a duplicate because walk has sorted the paths.
    auto unique = [](const Walk& result) {
        return std::adjacent_find(result.paths.begin(), result.paths.end()) == result.paths.end();
    };
    // Roots inside the home folder, whose walk reaches them; and one in a hidden folder, which the home
    // folder's walk never enters, so that it is walked as a root of its own.
    auto result = walk(
        scanner({.includes = {extra.string(), (home / "Documents/kinds").string(),
                              (home / "handwritten").string(), missing, (home / ".hidden/notes").string()}}));
    std::vector<std::string> all = expected;
    all.push_back((home / ".hidden/notes/x.txt").string());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(result.paths, all);
    EXPECT_TRUE(unique(result));
    EXPECT_EQ(result.issues, (std::vector<FileScanIssue>{FileScanIssue(missing, false)}));

    // The home folder inside an included folder: the include's walk does not enter it a second time.
    const auto documents = (home / "Documents").string();
    result = walk(FileScanner({.includes = {home.string()}}, documents, volumes));
    EXPECT_TRUE(unique(result));
    EXPECT_TRUE(std::binary_search(result.paths.begin(), result.paths.end(),
                                   (home / "Documents/kinds/file.txt").string()));
}

TEST_F(FileScannerWalkTest, FoldersBeyondTheHomeFolderAndTheVolumesAreRefused) {
    // This folder is inside the temporary folder but outside both the home and media, the two
    // places that are within reach.
    const fs::path elsewhere = folder / "elsewhere";
    writeFile(elsewhere / "secret.txt");
    // Both links stand in a permitted place but lead out of it, so judging the path by its text
    // alone would let them through.
    fs::create_directory_symlink(elsewhere, home / "link-out");
    fs::create_directory_symlink(elsewhere, folder / "media/link-out");
    const std::vector<std::string> refused = {elsewhere.string(), (home / "link-out").string(),
                                              (folder / "media/link-out").string(), "/etc"};
    SourceSettings settings{.includes = refused};
    settings.includes.push_back(extra.string());
    const FileScanner s = scanner(settings);

    const auto result = walk(s);
    EXPECT_EQ(result.paths, expected);
    std::vector<FileScanIssue> issues;
    // A refused root is reported with the permission flag set, one issue for each in the order of
    // the settings, while the remaining root is walked as usual.
    for (const auto& path : refused) issues.emplace_back(path, true);
    EXPECT_EQ(result.issues, issues);
    for (const auto& path : refused) {
        EXPECT_FALSE(s.isWithinReach(path)) << path;
        EXPECT_FALSE(s.acceptsDirectory(path)) << path;
        EXPECT_EQ(s.checkedItem(path + "/secret.txt"), std::nullopt) << path;
    }
    // The link to Documents is within reach since its target lies in the home: where a link leads
    // is what counts, not that it is a link.
    for (const auto& path : {home.string(), (home / "link-to-folder").string(), extra.string()})
        EXPECT_TRUE(s.isWithinReach(path)) << path;
    // A folder scan below a refused root reads nothing there either.
    EXPECT_TRUE(walk(s, std::vector<std::string>{(home / "link-out").string()}).paths.empty());
}

TEST_F(FileScannerWalkTest, IncludedFoldersThatDoNotExistAreReportedMissingNotRefused) {
    // Two of these lie outside the home and the volumes, yet being absent comes first and the flag
    // stays false. The last has a plain file as its parent, so looking it up fails with ENOTDIR
    // instead of ENOENT and must still count as missing.
    const std::vector<std::string> absent = {(home / "Papers").string(), (folder / "nowhere").string(),
                                             "/nonexistent/folder", (home / "plan.md/inside").string()};
    writeFile(home / "plan.md");
    const auto result = walk(scanner(SourceSettings{.includes = absent}));
    std::vector<FileScanIssue> issues;
    for (const auto& path : absent) issues.emplace_back(path, false);
    EXPECT_EQ(result.issues, issues);
}

TEST_F(FileScannerWalkTest, AnUnreadableFolderGivesAPermissionIssueAndTheWalkGoesOn) {
    auto locked = home / "Documents/locked";
    writeFile(locked / "x.txt");
    fs::permissions(locked, fs::perms::none);
    Walk result;
    // A privileged user can read the folder in spite of its mode, so the result means something
    // only when the helper reports that permissions were enforced.
    bool bound = testsupport::runBoundByPermissions([&] { result = walk(scanner()); });
    // Access is restored before the skip or any check can leave the test, since an ordinary user
    // cannot empty a folder that has no permissions.
    fs::permissions(locked, fs::perms::owner_all);
    if (!bound) GTEST_SKIP() << "file permissions cannot be enforced here";
    EXPECT_EQ(result.paths, expected);
    EXPECT_EQ(result.issues, (std::vector<FileScanIssue>{FileScanIssue(locked.string(), true)}));
}

TEST_F(FileScannerWalkTest, CheckedItemTellsNoItemFromFailures) {
    auto s = scanner();
    struct Case {
        fs::path path;
        bool item;
    };
    // A single path must get the verdict of the walk, which for page3.html depends on its
    // neighbours: refused among 151 pages, accepted among 150 and accepted again inside the
    // included folder. The path through link-to-folder is the exception, as the walk itself does
    // not enter links.
    const Case cases[] = {
        {home / "a.txt", true},
        {home / "Documents/kinds/file.webp", true},
        {home / "generated/manual.pdf", true},
        {home / "generated/page3.html", false},
        {home / "handwritten/page3.html", true},
        {extra / "generated/page3.html", true},
        {extra / "build/x.txt", true},
        {home / "Documents/skipped/node_modules/x.txt", false},
        {home / ".hidden/x.txt", false},
        {home / "repo/x.txt", false},
        {home / "link-to-file.txt", false},
        {home / "link-to-folder/Public/x.txt", true},  // the path's own folders decide, as given
        {home / "gone.txt", false},
        {home / "gone/deeper/x.txt", false},
        {home / "archive.zip", false},
        {home / "LICENSE.md", false},
        {home / "too-big.txt", false},
        {home / "empty.txt", false},
        {folder / "outside.txt", false},
        {"/x.txt", false},
    };
    // The file has to exist, so that it is refused for lying under no root and not for being
    // absent.
    writeFile(folder / "outside.txt");
    for (const auto& c : cases) {
        std::optional<Item> item;
        EXPECT_NO_THROW(item = s.checkedItem(c.path.string())) << c.path;
        EXPECT_EQ(item.has_value(), c.item) << c.path;
        EXPECT_EQ(s.item(c.path.string()).has_value(), c.item) << c.path;
    }
}

TEST_F(FileScannerWalkTest, AFileOfAVanishedRootThrowsAnIssueNamingTheRoot) {
    // This folder is never created, so the root itself is gone. The file's own path could not show
    // that, as it fails just like the path of a deleted file.
    auto volume = (folder / "media/volume").string();
    auto s = scanner({.includes = {volume}});
    try {
        s.checkedItem(volume + "/Papers/paper.pdf");
        ADD_FAILURE() << "no issue thrown";
    } catch (const FileScanIssue& issue) {
        EXPECT_EQ(issue, FileScanIssue(volume, false));
    }
    EXPECT_EQ(s.item(volume + "/Papers/paper.pdf"), std::nullopt);
}

TEST_F(FileScannerWalkTest, AcceptsDirectoriesByTheRealRepositoryTest) {
    auto s = scanner();
    EXPECT_TRUE(s.acceptsDirectory(home.string()));
    EXPECT_TRUE(s.acceptsDirectory((home / "Documents/kinds").string()));
    EXPECT_FALSE(s.acceptsDirectory((home / "repo").string()));
    // The src folder does not exist; the .git entry in its parent is what refuses it.
    EXPECT_FALSE(s.acceptsDirectory((home / "worktree/src").string()));
    // Naming the repository as an include lifts the repository test for the folders inside it.
    EXPECT_TRUE(
        scanner({.includes = {(home / "repo").string()}}).acceptsDirectory((home / "repo/src").string()));
}

TEST_F(FileScannerWalkTest, FolderScansStartOnlyBelowARoot) {
    auto s = scanner();
    // Only the first folder qualifies. The next two are refused by the repository and hidden-name
    // rules, and the last two lie above the roots instead of below one. All four are passed over
    // without an issue.
    auto result =
        walk(s, std::vector<std::string>{(home / "Documents/kinds").string(), (home / "repo").string(),
                                         (home / ".hidden").string(), folder.path().string(), "/"});
    std::vector<std::string> kinds;
    for (const auto& path : expected) {
        if (path.starts_with((home / "Documents/kinds/").string())) kinds.push_back(path);
    }
    EXPECT_EQ(result.paths, kinds);
    EXPECT_TRUE(result.issues.empty());
}

TEST_F(FileScannerWalkTest, CancellationAndVisitorErrorsEndTheScan) {
    std::stop_source stop;
    // The stop is requested before the scan begins, so the outcome does not depend on timing.
    stop.request_stop();
    {
        JobContext cancelled;
        cancelled.stopToken = stop.get_token();
        // The scan takes no token as an argument; the scope makes this context the current one.
        // Its block has to end before the next scan, which would otherwise be cancelled as well.
        JobContextScope scope(cancelled);
        EXPECT_THROW(walk(scanner()), CancellationError);
    }
    int visited = 0;
    EXPECT_THROW(scanner().scan(std::nullopt,
                                [&](const Item&) {
                                    // An error thrown by the visitor must come out of the scan
                                    // unchanged. The count staying at 3 shows that no further item
                                    // was handed over after it.
                                    if (++visited == 3) throw std::runtime_error("store full");
                                }),
                 std::runtime_error);
    EXPECT_EQ(visited, 3);
}

}  // namespace
}  // namespace nimbret
