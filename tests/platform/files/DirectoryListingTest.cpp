/*
 * Runs the folder listing and the file status lookups against real files in a temporary folder. A
 * listing gives names with the type the file system reported, if it did; resourceValues then asks
 * for the details of one entry or path. Links are described as links unless the caller asks to
 * follow them. Failures arrive as exceptions, and errorOf turns them into the error number to
 * compare.
 */
#include "platform/files/DirectoryListing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>

#include "platform/files/FileError.h"
#include "support/FileErrorNumber.h"
#include "support/PermissionBoundThread.h"
#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

using testsupport::errorOf;
namespace fs = std::filesystem;

// Keyed by name because a folder's entries come in no fixed order. An empty type means that the
// file system didn't report one.
std::map<std::string, std::optional<FileType>> listed(const DirectoryListing& listing) {
    std::map<std::string, std::optional<FileType>> out;
    for (const auto& entry : listing.entries()) out.emplace(entry.name, entry.listedType);
    return out;
}

TEST(DirectoryListing, ListsEntriesWithTheirTypesAndSkipsHiddenOnesOnRequest) {
    testsupport::TemporaryFolder folder;
    std::ofstream(folder / "a.txt") << "hello";
    std::ofstream(folder / ".hidden") << "x";
    fs::create_directory(folder / "sub");
    fs::create_symlink(folder / "sub", folder / "link");
    // A link to nothing still counts as an entry, which makes four visible ones: a.txt, sub, link
    // and dangling.
    fs::create_symlink(folder / "nowhere", folder / "dangling");

    auto visible = listed(DirectoryListing(folder.path().string()));
    EXPECT_EQ(visible.size(), 4u);
    EXPECT_FALSE(visible.contains(".hidden"));
    auto all = listed(DirectoryListing(folder.path().string(), false));
    EXPECT_EQ(all.size(), 5u);
    // tmpfs and the common disk file systems report types in the listing.
    if (all["a.txt"]) {
        EXPECT_EQ(all["a.txt"], FileType::regular);
        EXPECT_EQ(all["sub"], FileType::directory);
        EXPECT_EQ(all["link"], FileType::symlink);
    }
}

TEST(DirectoryListing, ResourceValuesDescribeLinksThemselvesWithOneStatusCall) {
    testsupport::TemporaryFolder folder;
    std::ofstream(folder / "a.txt") << "hello";
    fs::create_directory(folder / "sub");
    fs::create_symlink(folder / "sub", folder / "link");
    DirectoryListing listing(folder.path().string());
    std::map<std::string, ResourceValues> values;
    for (const auto& entry : listing.entries()) values.emplace(entry.name, listing.resourceValues(entry));

    // A direct stat call supplies the expected inode number and modification time.
    struct stat status {};
    ASSERT_EQ(stat((folder / "a.txt").c_str(), &status), 0);
    const auto& file = values["a.txt"];
    EXPECT_TRUE(file.isRegularFile());
    EXPECT_EQ(file.fileSize, 5);
    EXPECT_EQ(file.fileNumber, status.st_ino);
    ASSERT_TRUE(file.contentModificationDate);
    // Seconds since 1970 held in a double are only exact to about a quarter of a microsecond, so
    // the times are compared with a tolerance.
    EXPECT_NEAR(file.contentModificationDate->unixSeconds(),
                status.st_mtim.tv_sec + status.st_mtim.tv_nsec * 1e-9, 1e-6);
    // Not every file system records a creation time, so its absence is accepted.
    if (file.creationDate) {
        EXPECT_LE(*file.creationDate, *file.contentModificationDate + 1);
    }
    EXPECT_FALSE(file.isHidden || file.isPackage || file.isUbiquitousItem);
    EXPECT_FALSE(file.ubiquitousItemDownloadingStatus);
    EXPECT_TRUE(values["sub"].isDirectory());
    EXPECT_EQ(values["link"].type, FileType::symlink);

    // The path forms: the link itself, or what it points at.
    EXPECT_EQ(resourceValues((folder / "link").string()).type, FileType::symlink);
    // The second argument makes the lookup follow the link, which leads to the folder "sub".
    EXPECT_TRUE(resourceValues((folder / "link").string(), true).isDirectory());
    std::ofstream(folder / ".profile") << "x";
    EXPECT_TRUE(resourceValues((folder / ".profile").string()).isHidden);
}

TEST(DirectoryListing, FailuresCarryTheSystemsErrorNumber) {
    testsupport::TemporaryFolder folder;
    std::ofstream(folder / "file") << "x";
    EXPECT_EQ(errorOf([&] { DirectoryListing((folder / "missing").string()); }), ENOENT);
    EXPECT_EQ(errorOf([&] { DirectoryListing((folder / "file").string()); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { resourceValues((folder / "missing").string()); }), ENOENT);
    // A path that goes on below a regular file fails with ENOTDIR instead of ENOENT. Both mean
    // that nothing exists there, which is why isNoSuchFile accepts both and refuses EACCES.
    EXPECT_EQ(errorOf([&] { resourceValues((folder / "file/below").string()); }), ENOTDIR);
    EXPECT_TRUE(FileError("x", "/p", ENOENT).isNoSuchFile());
    EXPECT_TRUE(FileError("x", "/p", ENOTDIR).isNoSuchFile());
    EXPECT_FALSE(FileError("x", "/p", EACCES).isNoSuchFile());

    // An entry removed after the listing.
    DirectoryListing listing(folder.path().string());
    fs::remove(folder / "file");
    // The listing still holds the name although the file has gone, and the error only appears when
    // the entry's details are asked for. The file was the folder's only entry, so it's at index 0.
    EXPECT_EQ(errorOf([&] { listing.resourceValues(listing.entries().at(0)); }), ENOENT);

    fs::create_directory(folder / "locked");
    fs::permissions(folder / "locked", fs::perms::none);
    int error = 0;
    // A process with root's rights can open the folder in spite of its mode, so the attempt runs
    // through a helper that tells whether permissions applied. The error is judged only if they
    // did.
    bool bound = testsupport::runBoundByPermissions(
        [&] { error = errorOf([&] { DirectoryListing((folder / "locked").string()); }); });
    // Access is given back before anything is checked, so the temporary folder can be cleaned up
    // whatever the outcome.
    fs::permissions(folder / "locked", fs::perms::owner_all);
    if (bound) {
        EXPECT_EQ(error, EACCES);
    }
}

}  // namespace
}  // namespace nimbret::files
