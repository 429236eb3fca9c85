/*
 * Checks which paths a mount list names as mount points, and when an empty folder is taken for the
 * place of a volume that is not mounted. MountTable reads lists in the mountinfo format from text
 * or from a file. RemovableVolumes combines such a list with the folders under which volumes
 * usually appear.
 */
#include "platform/files/MountTable.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/RemovableVolumes.h"
#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

// The doubled backslashes put the escapes into the text as written: \040 is octal for a space,
// \134 for a backslash and \011 for a tab. The short line is passed over without ending the list,
// and "/sub" is the fourth field, so it is no mount point.
TEST(MountTable, ReadsTheFifthFieldWithItsEscapes) {
    auto table = MountTable::parse(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/a/My\\040Disk rw,nosuid - vfat /dev/sdb1 rw\n"
        "41 22 8:18 / /mnt/back\\134slash rw - ext4 /dev/sdb2 rw\n"
        "broken line\n"
        "42 22 0:5 /sub /run/media/a/tab\\011name rw - tmpfs tmpfs rw");
    EXPECT_TRUE(table.isMountPoint("/"));
    EXPECT_TRUE(table.isMountPoint("/media/a/My Disk"));
    EXPECT_TRUE(table.isMountPoint("/mnt/back\\slash"));
    EXPECT_TRUE(table.isMountPoint("/run/media/a/tab\tname"));
    EXPECT_FALSE(table.isMountPoint("/media/a/My\\040Disk"));
    EXPECT_FALSE(table.isMountPoint("line"));
    EXPECT_FALSE(table.isMountPoint("/sub"));
}

TEST(MountTable, TheRunningSystemHasARootMount) {
    auto table = MountTable::read();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->isMountPoint("/"));
    // An unreadable list gives no table at all, which callers can tell from an empty one.
    EXPECT_FALSE(MountTable::read("/nonexistent/mountinfo"));
}

TEST(RemovableVolumes, OnlyAnEmptyUnmountedFolderUnderTheVolumeFoldersLooksUnmounted) {
    testsupport::TemporaryFolder folder;
    auto media = folder / "media";
    std::filesystem::create_directories(media / "empty");
    std::filesystem::create_directories(media / "mounted");
    std::filesystem::create_directories(media / "full/x");
    std::filesystem::create_directories(folder / "elsewhere");
    RemovableVolumes volumes{{media.string() + "/"}, folder / "mountinfo"};
    std::ofstream(folder / "mountinfo")
        << "40 22 8:17 / " << (media / "mounted").string() << " rw - ext4 /dev/x rw\n";

    EXPECT_TRUE(volumes.looksUnmounted((media / "empty").string()));
    EXPECT_FALSE(volumes.looksUnmounted((media / "mounted").string()));
    EXPECT_FALSE(volumes.looksUnmounted((media / "full").string()));
    EXPECT_FALSE(volumes.looksUnmounted((media / "missing").string()));
    EXPECT_FALSE(volumes.looksUnmounted(media.string()));
    EXPECT_FALSE(volumes.looksUnmounted((folder / "elsewhere").string()));
    // Without a readable mount list nothing is declared unmounted.
    volumes.mountInfo = folder / "no-mountinfo";
    // The same folder gave true above, so the answer must follow the changed list path.
    EXPECT_FALSE(volumes.looksUnmounted((media / "empty").string()));

    RemovableVolumes defaults;
    EXPECT_EQ(defaults.folders, (std::vector<std::string>{"/media/", "/run/media/", "/mnt/"}));
}

}  // namespace
}  // namespace nimbret::files
