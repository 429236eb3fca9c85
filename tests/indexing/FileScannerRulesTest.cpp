/*
 * Checks the FileScanner rules that follow from settings and path text, without walking a tree:
 * home and roots, include and exclude coverage, kinds by extension, folder visiting and item
 * signatures. Most tests build a scanner from a SourceSettings and a home path, then run a table
 * of cases through one method. The visiting tests use a home that is not meant to exist, so the
 * names in the path decide the result. An included folder lifts the skipped-name rules for what
 * lies inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimbretCore/indexing/FileScanner.h"
#include "support/FileSourceNames.h"

namespace nimbret {
namespace {

TEST(FileScannerRules, HomeComesFromTheArgumentTheOverrideOrTheRealHome) {
    EXPECT_EQ(FileScanner({}, "/given").home(), "/given");
    // The constructor argument wins over homeOverride, which in turn wins over the real home.
    EXPECT_EQ(FileScanner({.homeOverride = "/tmp/demo"}, "/given").home(), "/given");
    EXPECT_EQ(FileScanner({.homeOverride = "/tmp/demo"}).home(), "/tmp/demo");
    EXPECT_EQ(FileScanner({}).home(), FileScanner::realHome());
}

TEST(FileScannerRules, RootsAreHomeThenEachIncludeOnce) {
    // The home and three includes make four candidates. One include equals the home and one is
    // repeated, so two roots remain, with the home first.
    FileScanner scanner({.includes = {"/tmp/demo", "/Volumes/Disk/Papers", "/Volumes/Disk/Papers"},
                         .homeOverride = "/tmp/demo"});
    EXPECT_EQ(scanner.roots(), (std::vector<std::string>{"/tmp/demo", "/Volumes/Disk/Papers"}));
}

TEST(FileScannerRules, ExcludedAndIncludedFoldersCoverThemselvesAndWhatLiesUnder) {
    struct Case {
        const char* folder;
        const char* path;
        bool covered;
    };
    // Coverage stops at a folder boundary: PrivateNotes begins with the text Private but does not
    // lie under it. A trailing slash in the setting makes no difference, letter case does, and a
    // folder does not cover its parent. An empty setting covers nothing, although every path
    // starts with the empty string.
    const Case cases[] = {
        {"/Users/a/Private", "/Users/a/Private", true},
        {"/Users/a/Private", "/Users/a/Private/x.txt", true},
        {"/Users/a/Private", "/Users/a/PrivateNotes/x.txt", false},
        {"/Users/a/Private/", "/Users/a/Private", true},
        {"/Users/a/Private/", "/Users/a/Private/x.txt", true},
        {"/Users/a/Private/", "/Users/a/PrivateNotes/x.txt", false},
        {"/Users/a/Private", "/Users/a/private/x.txt", false},
        {"/Users/a/Private", "/Users/a", false},
        {"", "/Users/a/x.txt", false},
    };
    // Both lists run through the same table, so a change to the matching of one must also hold for
    // the other.
    for (const auto& c : cases) {
        FileScanner excluding({.excludes = {c.folder}}, "/Users/a");
        FileScanner including({.includes = {c.folder}}, "/Users/a");
        EXPECT_EQ(excluding.isExcluded(c.path), c.covered) << c.folder << " " << c.path;
        EXPECT_EQ(including.isIncluded(c.path), c.covered) << c.folder << " " << c.path;
    }
}

TEST(FileScannerRules, KindOfAnExtension) {
    struct Case {
        const char* extension;
        std::optional<ItemKind> kind;
    };
    // Letter case is ignored, but otherwise the whole extension must match: a trailing space or
    // the one different letter in docm gives no kind.
    const Case cases[] = {
        {"txt", ItemKind::document},
        {"md", ItemKind::document},
        {"markdown", ItemKind::document},
        {"rtf", ItemKind::document},
        {"html", ItemKind::document},
        {"htm", ItemKind::document},
        {"docx", ItemKind::document},
        {"doc", ItemKind::document},
        {"odt", ItemKind::document},
        {"Markdown", ItemKind::document},
        {"pdf", ItemKind::pdf},
        {"PDF", ItemKind::pdf},
        {"MAR\u212ADOWN", ItemKind::document},  // the Kelvin sign lower-cases to "k"
        {"png", ItemKind::image},
        {"jpg", ItemKind::image},
        {"jpeg", ItemKind::image},
        {"JPEG", ItemKind::image},
        {"heic", ItemKind::image},
        {"heif", ItemKind::image},
        {"tiff", ItemKind::image},
        {"tif", ItemKind::image},
        {"gif", ItemKind::image},
        {"webp", ItemKind::image},
        {"zip", std::nullopt},
        {"", std::nullopt},
        {"pdf ", std::nullopt},
        {"docm", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FileScanner::kindForExtension(c.extension), c.kind) << c.extension;
}

TEST(FileScannerRules, VisitTest) {
    const std::string home = "/nonexistent-home-for-tests";
    FileScanner scanner({.includes = {home + "/Documents/kept"}, .excludes = {home + "/Private"}}, home);
    struct Case {
        std::string path;
        bool visited;
    };
    // Some names count only at one place: Public is refused directly under the home but visited in
    // Documents, conductor is refused in the home but not in Projects, and Claude is refused in
    // the home's own Documents but not in Projects/Documents. Library and build are refused deeper
    // down as well, build in either case, while Builds is a different name. Inside the included
    // folder kept, build is visited.
    const Case cases[] = {
        {home + "/Documents", true},
        {home + "/Private", false},
        {home + "/Private/notes", false},
        {home + "/.config", false},
        {home + "/Documents/.cache", false},
        {home + "/Library", false},
        {home + "/Public", false},
        {home + "/Music", false},
        {home + "/Movies", false},
        {home + "/Applications", false},
        {home + "/Documents/Public", true},
        {home + "/Documents/Library", false},
        {home + "/Documents/build", false},
        {home + "/Documents/Build", false},
        {home + "/Documents/Builds", true},
        {home + "/Documents/kept/build", true},
        {home + "/Documents/kept/node_modules", true},
        {home + "/conductor", false},
        {home + "/Documents/Codex", false},
        {home + "/Documents/Claude", false},
        {home + "/Documents/Cursor", false},
        {home + "/Documents/Claude Notes", true},
        {home + "/Projects/conductor", true},
        {home + "/Projects/Documents/Claude", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scanner.shouldVisit(c.path, false), c.visited) << c.path;

    // Each skipped name is tried twice, in an ordinary folder and inside the include, to show that
    // the include alone changes the answer.
    for (const char* name : testsupport::skippedFolderNames) {
        EXPECT_FALSE(scanner.shouldVisit(home + "/Documents/" + name, false)) << name;
        EXPECT_TRUE(scanner.shouldVisit(home + "/Documents/kept/" + name, false)) << name;
    }
}

TEST(FileScannerRules, HomeLevelFoldersAreVisitedWhenIncluded) {
    const std::string home = "/nonexistent-home-for-tests";
    // An include lifts the home-level rule just for the folder it names, so Music stays refused.
    FileScanner scanner({.includes = {home + "/Public", home + "/conductor"}}, home);
    EXPECT_TRUE(scanner.shouldVisit(home + "/Public", false));
    EXPECT_TRUE(scanner.shouldVisit(home + "/conductor", false));
    EXPECT_FALSE(scanner.shouldVisit(home + "/Music", false));
}

TEST(FileScannerRules, SignatureIsSizeWholeUnixSecondsAndTheMetadataFlag) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::int64_t size;
        double unixSeconds;
        bool metadataOnly;
        const char* signature;
    };
    // The parts are joined by hyphens, so a negative time gives two in a row: -12.7 seconds
    // becomes 1--12-0, where rounding down would give -13. Times beyond the range are held at
    // 9.2e18 in either direction, just inside the 64-bit limit of about 9.22e18, and a NaN counts
    // as 0. Converting such a double directly would be undefined behaviour.
    const Case cases[] = {
        {"after 1970", 512, 12.7, false, "512-12-0"},
        {"metadata only", 7, 1'700'000'000.9, true, "7-1700000000-1"},
        {"before 1970 truncates toward zero", 1, -12.7, false, "1--12-0"},
        {"distant past", 1, distantPast.unixSeconds(), false, "1--62135596800-0"},
        // Dates no file system gives must not reach an integer conversion unchecked.
        {"not a number", 1, std::nan(""), false, "1-0-0"},
        {"beyond the 64-bit range", 1, 1e300, false, "1-9200000000000000000-0"},
        {"infinitely late", 1, infinity, false, "1-9200000000000000000-0"},
        {"infinitely early", 1, -infinity, false, "1--9200000000000000000-0"},
    };
    for (const auto& c : cases) {
        Item item;
        item.size = c.size;
        item.modified = Date::fromUnixSeconds(c.unixSeconds);
        item.metadataOnly = c.metadataOnly;
        EXPECT_EQ(FileScanner::signature(item), c.signature) << c.name;
    }
}

TEST(FileScannerRules, AcceptsDirectoriesUnderARootThatTheVisitTestPasses) {
    const std::string home = "/nonexistent-home-for-tests";
    FileScanner scanner({.includes = {"/media/nonexistent-volume/Papers", "/nonexistent-folder"},
                         .excludes = {home + "/Private"}},
                        home);
    struct Case {
        std::string path;
        bool accepted;
    };
    // Each folder on the way down from the root must pass, so node_modules/pkg fails because of
    // its parent. Existence is not required: Papers/2024 is accepted under a volume that is not
    // there, while the volume folder itself lies above the root and is refused.
    const Case cases[] = {
        {"/", false},
        {"", false},
        {home, true},
        {home + "/Documents/a/b", true},
        {home + "/Private/a", false},
        {home + "/.hidden/a", false},
        {home + "/Documents/node_modules/pkg", false},
        {home + "/Library/Caches", false},
        {"/media/nonexistent-volume/Papers/2024", true},
        {"/media/nonexistent-volume", false},
        {"/nonexistent-folder/a", false},  // beyond the home folder and the volumes
        {"/elsewhere/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scanner.acceptsDirectory(c.path), c.accepted) << c.path;
}

}  // namespace
}  // namespace nimbret
