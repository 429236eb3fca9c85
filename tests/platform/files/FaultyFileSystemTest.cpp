/*
 * Exercises a file system for tests that works on the real disk but fails on chosen paths with a
 * chosen error number. A test first registers a failure for opening, creating, moving or reading,
 * then makes ordinary calls and checks both the error and what is left on disk. A second file or
 * target without a registered failure shows that the fault stays where it was put.
 */
#include "support/FaultyFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "platform/files/FileError.h"
#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

class FaultyFileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a test reads them.
        std::ofstream(folder / "data", std::ios::binary) << "0123456789";
        std::ofstream(folder / "other", std::ios::binary) << "untouched";
    }

    FaultyFileSystem disk;
    testsupport::TemporaryFolder folder;
};

TEST_F(FaultyFileSystemTest, FailedOpeningAppliesToEveryWayOfReadingThatFileOnly) {
    disk.failOpening(folder.path() / "." / "data", EACCES);  // matched after normalisation
    // Three unlike calls are wrapped in one signature, so the same checks run for each way of
    // reading.
    for (const auto& read : std::initializer_list<std::function<void()>>{
             [&] { disk.readFile(folder / "data", 100); }, [&] { disk.openSequential(folder / "data"); },
             [&] { disk.map(folder / "data"); }}) {
        try {
            read();
            // Records the failure without leaving the loop, so the remaining ways are still tried.
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.error(), EACCES);
            // The error names the path in its plain form, not with the "." it was registered with.
            EXPECT_EQ(error.path1(), folder / "data");
        }
    }
    EXPECT_EQ(disk.readFile(folder / "other", 100), "untouched");
    EXPECT_TRUE(disk.status(folder / "data").isRegular()) << "only reads fail";
    disk.clear();
    EXPECT_EQ(disk.readFile(folder / "data", 100), "0123456789");
}

TEST_F(FaultyFileSystemTest, FailedCreatingAndMovingLeaveThePathsAsTheyAre) {
    disk.failCreating(folder / "data", ENOSPC);
    disk.failMovingTo(folder / "other", EIO);
    // Gives 0 if the call didn't throw, which equals none of the error numbers expected here.
    const auto errorOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const FileError& error) {
            return error.error();
        }
        return 0;
    };
    EXPECT_EQ(errorOf([&] { disk.createFile(folder / "data"); }), ENOSPC);
    EXPECT_EQ(errorOf([&] { disk.createNewFile(folder / "data"); }), ENOSPC);
    EXPECT_EQ(errorOf([&] { disk.moveReplacing(folder / "data", folder / "other"); }), EIO);
    EXPECT_EQ(errorOf([&] { disk.moveWithoutReplacing(folder / "data", folder / "other"); }), EIO);
    EXPECT_EQ(disk.readFile(folder / "data", 100), "0123456789") << "neither emptied nor moved";
    EXPECT_EQ(disk.readFile(folder / "other", 100), "untouched");
    // The failure belongs to the target, not the source: the same file moves to another name
    // without trouble.
    disk.moveReplacing(folder / "data", folder / "moved");
    EXPECT_EQ(disk.readFile(folder / "moved", 100), "0123456789");
}

TEST_F(FaultyFileSystemTest, FailedReadingDeliversTheFirstBytesThenThrows) {
    // The file has ten bytes and only four may be read. With requests of 3, the limit falls inside
    // the second one, so the byte before it must still be delivered before the error comes.
    disk.failReading(folder / "data", EIO, 4);
    auto file = disk.openSequential(folder / "data");
    char buffer[16];
    std::string delivered;
    try {
        while (std::size_t count = file->read(buffer, 3)) delivered.append(buffer, count);
        ADD_FAILURE() << "reached the end";
    } catch (const FileError& error) {
        EXPECT_EQ(error.error(), EIO);
    }
    EXPECT_EQ(delivered, "0123");
    // These calls return the whole content or nothing, so they throw at once and the four readable
    // bytes are lost.
    EXPECT_THROW(disk.readFile(folder / "data", 100), FileError);
    EXPECT_THROW(disk.map(folder / "data"), FileError);
}

TEST_F(FaultyFileSystemTest, RealErrorsPassThrough) {
    try {
        // No failure is registered, so ENOENT comes from the disk itself.
        disk.readFile(folder / "absent", 1);
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.error(), ENOENT);
    }
}

}  // namespace
}  // namespace nimbret::files
