/*
 * Checks how raw file events are sorted into changed files, changed folders and a request for a
 * full scan. The first test sends single events through classify together with a folder predicate
 * and compares whole results, so an unexpected entry fails just as a missing one does. The second
 * passes several events in one call and then merges two results, which covers duplicates and the
 * lasting flag.
 */
#include "NimbretCore/engine/FileChanges.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

namespace flag = files::FileEventFlag;

// Accepts folders under /home/me, except /home/me/excluded's tree.
bool accepts(std::string_view folder) {
    // The slash that ends each prefix keeps siblings apart: /home/me2 is refused, while
    // /home/me/excluded2 is accepted.
    return (folder == "/home/me" || folder.starts_with("/home/me/")) &&
           !(folder == "/home/me/excluded" || folder.starts_with("/home/me/excluded/"));
}

TEST(FileChanges, ClassifiesEachEvent) {
    struct Case {
        const char* what;
        files::FileEvent event;
        // Written as {} in the table, this means no files, no folders and no full scan.
        FileChanges expected;
    };
    const std::uint32_t file = flag::itemIsFile;
    const std::uint32_t folder = flag::itemIsDir;
    // A file counts by its extension and folder, whatever the change was. A folder that was only
    // modified is left out; creation, renaming, owner and metadata changes report it. The two
    // dropped flags ask for a full scan even at /elsewhere, which the predicate refuses, whereas
    // mustScanSubDirs and rootChanged count only where it accepts the path.
    const std::vector<Case> cases{
        {"PDF in capitals, path kept",
         {"/home/me/Docs/Report.PDF", file | flag::itemModified},
         {{"/home/me/Docs/Report.PDF"}, {}, false}},
        {"image, any change",
         {"/home/me/photo.heic", file | flag::itemRemoved},
         {{"/home/me/photo.heic"}, {}, false}},
        {"extension outside the sets", {"/home/me/tool.exe", file | flag::itemCreated}, {}},
        {"no extension", {"/home/me/README", file | flag::itemCreated}, {}},
        {"only a leading dot", {"/home/me/.pdf", file | flag::itemCreated}, {}},
        {"file in an excluded folder", {"/home/me/excluded/a.txt", file | flag::itemCreated}, {}},
        {"file outside the roots", {"/tmp/a.txt", file | flag::itemCreated}, {}},
        {"folder modified only", {"/home/me/Docs", folder | flag::itemModified}, {}},
        {"folder created",
         {"/home/me/Docs/new", folder | flag::itemCreated},
         {{}, {"/home/me/Docs/new"}, false}},
        {"folder renamed",
         {"/home/me/Docs/old", folder | flag::itemRenamed},
         {{}, {"/home/me/Docs/old"}, false}},
        {"folder owner changed",
         {"/home/me/Docs", folder | flag::itemChangeOwner},
         {{}, {"/home/me/Docs"}, false}},
        {"folder metadata changed",
         {"/home/me/Docs", folder | flag::itemInodeMetaMod},
         {{}, {"/home/me/Docs"}, false}},
        {"folder created where excluded", {"/home/me/excluded/new", folder | flag::itemCreated}, {}},
        {"kernel-dropped anywhere", {"/elsewhere", flag::kernelDropped}, {{}, {}, true}},
        {"user-dropped anywhere", {"/elsewhere", flag::userDropped}, {{}, {}, true}},
        {"must-scan in an accepted folder", {"/home/me/Docs", flag::mustScanSubDirs}, {{}, {}, true}},
        {"must-scan in an excluded folder", {"/home/me/excluded", flag::mustScanSubDirs}, {}},
        {"root changed", {"/home/me", flag::rootChanged}, {{}, {}, true}},
        {"root changed outside", {"/elsewhere", flag::rootChanged}, {}},
        {"mount only", {"/home/me/disk", 0x40}, {}},
        {"unmount only", {"/home/me/disk", flag::unmount}, {}},
        {"event identifiers wrapped only", {"/home/me", 0x8}, {}},
        {"dropped with a folder change",
         {"/home/me/new", flag::kernelDropped | folder | flag::itemCreated},
         {{}, {"/home/me/new"}, true}},
        {"file and folder at once",
         {"/home/me/both.txt", file | folder | flag::itemCreated},
         {{"/home/me/both.txt"}, {"/home/me/both.txt"}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FileChanges::classify({c.event}, accepts), c.expected);
    }
}

TEST(FileChanges, EventsAndBatchesMergeIntoSetsWithTheFlagKept) {
    // a.txt comes twice with different flags but must appear once.
    auto changes = FileChanges::classify({{"/home/me/a.txt", flag::itemIsFile | flag::itemCreated},
                                          {"/home/me/a.txt", flag::itemIsFile | flag::itemModified},
                                          {"/home/me/b.png", flag::itemIsFile | flag::itemCreated},
                                          {"/home/me/Docs", flag::itemIsDir | flag::itemCreated}},
                                         accepts);
    EXPECT_EQ(changes, (FileChanges{{"/home/me/a.txt", "/home/me/b.png"}, {"/home/me/Docs"}, false}));
    EXPECT_FALSE(changes.isEmpty());

    FileChanges pending;
    EXPECT_TRUE(pending.isEmpty());
    // The flag comes with the first merge and the second brings false, which must not clear it.
    // Merging does not filter either: /x.txt stays although accepts would refuse its folder.
    pending.merge({{"/x.txt"}, {}, true});
    pending.merge(changes);
    EXPECT_EQ(pending,
              (FileChanges{{"/home/me/a.txt", "/home/me/b.png", "/x.txt"}, {"/home/me/Docs"}, true}));
    // A full scan without a single path is still something to hand over.
    EXPECT_FALSE((FileChanges{{}, {}, true}).isEmpty());
}

}  // namespace
}  // namespace nimbret
