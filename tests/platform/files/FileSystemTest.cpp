/*
 * Runs the file system object returned by system() against real files, links, pipes and folders in
 * a temporary folder that is new for each test. The tests prepare the disk mostly with the
 * standard library and POSIX calls, act through the object, and then look at contents, types and
 * permissions. Failures are compared as errno numbers obtained through errorOf, where 0 stands for
 * no error. Two tests depend on the host and skip their last checks: one where user attributes are
 * not supported, one when run as the superuser.
 */
#include "platform/files/FileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files/BackupExclusion.h"
#include "platform/files/FileError.h"
#include "support/FileErrorNumber.h"
#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

namespace fs = std::filesystem;

// Creates the file or empties an existing one. The stream is a temporary that closes at the end of
// the statement, so the bytes are on file before the caller goes on.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

using testsupport::errorOf;

// Reads until a call returns 0, which marks the end. Only the first count bytes are appended,
// because a short read leaves older bytes in the rest of the buffer. The piece must be at least 1,
// since an empty buffer could never receive anything and would look like the end.
std::string readAll(SequentialFile& file, std::size_t piece) {
    std::string bytes;
    std::string buffer(piece, '\0');
    while (std::size_t count = file.read(buffer.data(), buffer.size())) bytes.append(buffer, 0, count);
    return bytes;
}

class FileSystemTest : public ::testing::Test {
  protected:
    // Held by reference: the fixture does not own the object, so the tests must not count on a new
    // one each time.
    const FileSystem& disk = system();
    testsupport::TemporaryFolder folder;
};

// The limit is inclusive: the five bytes of "small" pass with limit 5 and give EFBIG with limit 4.
// SIZE_MAX must work as "no limit", so arithmetic such as limit + 1 must not wrap around to 0.
TEST_F(FileSystemTest, ReadFileHonoursItsLimit) {
    const std::string large(200'000, 'x');  // more than one read piece
    writeBytes(folder / "empty", "");
    writeBytes(folder / "small", "hello");
    writeBytes(folder / "large", large);
    struct Case {
        const char* file;
        std::size_t limit;
        int error;
        std::string bytes;
    };
    for (const auto& c : {Case{"empty", 0, 0, ""}, Case{"small", 5, 0, "hello"}, Case{"small", 4, EFBIG, ""},
                          Case{"large", large.size(), 0, large}, Case{"large", large.size() - 1, EFBIG, ""},
                          Case{"large", SIZE_MAX, 0, large}}) {
        SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.limit));
        // Stays empty when readFile throws, which is why the cases with an error expect "" as
        // their bytes.
        std::string read;
        EXPECT_EQ(errorOf([&] { read = disk.readFile(folder / c.file, c.limit); }), c.error);
        EXPECT_EQ(read, c.bytes);
    }
}

// The three ways to open for reading must agree on the error: a folder gives EISDIR, while pipes
// and devices give EINVAL.
TEST_F(FileSystemTest, OpeningForReadingRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int error;
    };
    // A pipe without a writer must be refused, not waited on.
    for (const auto& c : {Case{folder / "absent", ENOENT}, Case{folder.path(), EISDIR},
                          Case{folder / "pipe", EINVAL}, Case{"/dev/null", EINVAL}}) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(errorOf([&] { disk.readFile(c.path, 100); }), c.error);
        EXPECT_EQ(errorOf([&] { disk.openSequential(c.path); }), c.error);
        EXPECT_EQ(errorOf([&] { disk.map(c.path); }), c.error);
    }
}

// Only the last part of the path may not be a link. "folder-link/inside" passes through a link on
// its way and is still read, while "link" itself gives ELOOP although its target is a readable
// file.
TEST_F(FileSystemTest, ReadingWithoutFollowingRefusesALinkAtTheEndOnly) {
    writeBytes(folder / "picture", "bytes");
    fs::create_directory(folder / "real");
    writeBytes(folder / "real/inside", "inside");
    fs::create_symlink(folder / "picture", folder / "link");
    fs::create_directory_symlink(folder / "real", folder / "folder-link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int error;
        std::string bytes;
    };
    for (const auto& c : {Case{folder / "picture", 0, "bytes"}, Case{folder / "link", ELOOP, ""},
                          Case{folder / "folder-link/inside", 0, "inside"}, Case{folder / "pipe", EINVAL, ""},
                          Case{folder.path(), EISDIR, ""}, Case{folder / "picture", EFBIG, ""}}) {
        SCOPED_TRACE(c.path.string());
        std::string read;
        // "picture" is listed twice and the expected error tells the two apart: its five bytes
        // exceed the limit of 4 in the EFBIG case and fit the 100 used elsewhere.
        const std::size_t limit = c.error == EFBIG ? 4 : 100;
        EXPECT_EQ(errorOf([&] { read = disk.readFileWithoutFollowing(c.path, limit); }), c.error);
        EXPECT_EQ(read, c.bytes);
    }
}

// Catching the standard base class shows that callers need not know the project's own error type
// to get the path and the code.
TEST_F(FileSystemTest, FileErrorNamesThePathAndTheSystemsError) {
    try {
        disk.readFile(folder / "absent", 1);
        // Reached only when readFile returns normally; without it a missing exception would pass
        // unnoticed.
        FAIL() << "no error";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), folder / "absent");
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("couldn't open"), std::string::npos) << error.what();
    }
}

TEST_F(FileSystemTest, SequentialFileReadsInPiecesToTheEnd) {
    std::string bytes;
    // Gives 10 + 180 + 2,700 + 36,000 = 38,890 bytes. That is no multiple of 7 or 4096, so those
    // pieces end with a short read, and the largest piece exceeds the whole file.
    for (int i = 0; i < 10'000; ++i) bytes += std::to_string(i);
    writeBytes(folder / "numbers", bytes);
    for (std::size_t piece : {1, 7, 4096, 1 << 20}) {
        auto file = disk.openSequential(folder / "numbers");
        EXPECT_EQ(readAll(*file, piece), bytes) << "piece " << piece;
        char extra;
        // Reading past the end must keep returning 0 rather than fail, so a caller may ask again.
        EXPECT_EQ(file->read(&extra, 1), 0u) << "still at the end";
    }
}

TEST_F(FileSystemTest, MappingShowsTheWholeFileAndOutlivesItsName) {
    writeBytes(folder / "weights", "0123456789");
    writeBytes(folder / "empty", "");
    auto mapped = disk.map(folder / "weights");
    // Only the name goes away. The system keeps the file's data as long as it is mapped, so the
    // checks below must still see all ten bytes.
    fs::remove(folder / "weights");
    // An assertion rather than an expectation, because the next line reads size() bytes from
    // data().
    ASSERT_EQ(mapped->size(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), mapped->size()), "0123456789");
    // mmap refuses a length of zero, so an empty file needs its own path in map and must come back
    // as an empty range, not as an error.
    EXPECT_TRUE(disk.map(folder / "empty")->bytes().empty());
}

TEST_F(FileSystemTest, WritableFileReplacesTheContentAndReportsUseAfterClose) {
    writeBytes(folder / "out", "a much longer old content");
    auto file = disk.createFile(folder / "out");
    file->append("new ");
    // Both appends must arrive whole and in order: 4 + 100,000 bytes.
    file->append(std::string(100'000, 'y'));
    file->close();
    EXPECT_EQ(disk.readFile(folder / "out", SIZE_MAX), "new " + std::string(100'000, 'y'));
    // A closed file reports EBADF for a late append and also for a second close; neither is
    // silently ignored.
    EXPECT_EQ(errorOf([&] { file->append("late"); }), EBADF);
    EXPECT_EQ(errorOf([&] { file->close(); }), EBADF);
    // The parent folder is not created on the way, so its absence is the caller's to handle.
    EXPECT_EQ(errorOf([&] { disk.createFile(folder / "absent" / "out"); }), ENOENT);
}

TEST_F(FileSystemTest, NewFileNeverReplacesWhatIsThere) {
    writeBytes(folder / "live-wal", "frames");
    // The name is taken although its target does not exist. createNewFile must refuse it, and the
    // status check on "absent" below shows that nothing was created through the link.
    fs::create_symlink(folder / "absent", folder / "dangling");
    EXPECT_EQ(errorOf([&] { disk.createNewFile(folder / "live-wal"); }), EEXIST);
    EXPECT_EQ(errorOf([&] { disk.createNewFile(folder / "dangling"); }), EEXIST);
    EXPECT_EQ(disk.readFile(folder / "live-wal", 100), "frames");
    EXPECT_FALSE(disk.status(folder / "absent").exists());

    auto file = disk.createNewFile(folder / "fresh");
    file->append("x");
    file->close();
    EXPECT_EQ(disk.readFile(folder / "fresh", 1), "x");
    // New files are for their owner alone. The usual umask of 022 would leave 0644 if the file
    // were created with the common 0666.
    EXPECT_EQ(disk.status(folder / "fresh").permissions, 0600u);
}

TEST_F(FileSystemTest, MoveWithoutReplacingRefusesAnOccupiedDestination) {
    fs::create_directories(folder / "staging");
    writeBytes(folder / "staging" / "weights", "w");
    // Left empty on purpose of the case: a plain rename replaces an empty folder, so EEXIST here
    // shows that the move refuses even what rename would accept.
    fs::create_directories(folder / "taken");
    EXPECT_EQ(errorOf([&] { disk.moveWithoutReplacing(folder / "staging", folder / "taken"); }), EEXIST);
    // Works only if the refused move above left "staging" and its content in place.
    disk.moveWithoutReplacing(folder / "staging", folder / "model");
    EXPECT_EQ(disk.readFile(folder / "model" / "weights", 1), "w");
    EXPECT_FALSE(disk.status(folder / "staging").exists());
    EXPECT_EQ(errorOf([&] { disk.moveWithoutReplacing(folder / "staging", folder / "again"); }), ENOENT);
}

TEST_F(FileSystemTest, MoveReplacingTakesThePlaceOfWhatIsThere) {
    writeBytes(folder / "record", "old");
    writeBytes(folder / "record.writing", "new");
    disk.moveReplacing(folder / "record.writing", folder / "record");
    EXPECT_EQ(disk.readFile(folder / "record", 3), "new");
    EXPECT_FALSE(disk.status(folder / "record.writing").exists());
    // The source was moved away just before, so this move fails with ENOENT and must leave
    // "record" alone.
    EXPECT_EQ(errorOf([&] { disk.moveReplacing(folder / "record.writing", folder / "record"); }), ENOENT);
    fs::create_directories(folder / "full" / "inside");
    writeBytes(folder / "other", "x");
    // A file cannot take the place of a folder, even in the replacing form of the move.
    EXPECT_EQ(errorOf([&] { disk.moveReplacing(folder / "other", folder / "full"); }), EISDIR);
}

TEST_F(FileSystemTest, CopyAndRemove) {
    writeBytes(folder / "config.json", "{}");
    // A mode that neither the usual default of 0644 nor a private 0600 would produce, so finding
    // 0640 on the copy shows that the permissions were carried over.
    fs::permissions(folder / "config.json", fs::perms(0640));
    disk.copyFile(folder / "config.json", folder / "copy.json");
    EXPECT_EQ(disk.readFile(folder / "copy.json", 2), "{}");
    EXPECT_EQ(disk.status(folder / "copy.json").permissions, 0640u);
    EXPECT_EQ(errorOf([&] { disk.copyFile(folder / "config.json", folder / "copy.json"); }), EEXIST);
    EXPECT_EQ(errorOf([&] { disk.copyFile(folder / "absent", folder / "other"); }), ENOENT);

    fs::create_directories(folder / "tree" / "a" / "b");
    writeBytes(folder / "tree" / "a" / "b" / "leaf", "");
    fs::create_symlink(folder / "config.json", folder / "tree" / "link");
    // The result is an error, not a success flag: false means that nothing went wrong.
    EXPECT_FALSE(disk.removeAll(folder / "tree"));
    EXPECT_FALSE(disk.linkStatus(folder / "tree").exists());
    EXPECT_TRUE(disk.status(folder / "config.json").exists()) << "a link is removed, not followed";
    EXPECT_FALSE(disk.removeAll(folder / "tree")) << "nothing there is no failure";
}

TEST_F(FileSystemTest, FoldersAreCreatedWhereMissingOnly) {
    // The mask belongs to the whole process and decides the mode of ordinary folders: 0777 without
    // the bits of 022 gives 0755. Fixing it makes the expected modes independent of the
    // environment.
    const mode_t savedMask = ::umask(022);
    fs::create_directories(folder / "existing");
    fs::permissions(folder / "existing", fs::perms(0755));
    disk.createPrivateFolder(folder / "existing" / "a" / "b");
    disk.createPrivateFolder(folder / "existing" / "a" / "b");  // all there: nothing to do
    disk.createFolders(folder / "existing" / "plain" / "c");
    EXPECT_EQ(disk.status(folder / "existing").permissions, 0755u);
    // The intermediate folder is private too, not just the last one, while "existing" above keeps
    // the mode it had.
    EXPECT_EQ(disk.status(folder / "existing" / "a").permissions, 0700u);
    EXPECT_EQ(disk.status(folder / "existing" / "a" / "b").permissions, 0700u);
    EXPECT_EQ(disk.status(folder / "existing" / "plain" / "c").permissions, 0755u);

    writeBytes(folder / "file", "");
    try {
        disk.createPrivateFolder(folder / "file" / "sub");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.error(), ENOTDIR);
        // The error names the part of the path that is in the way, not the full path that was
        // asked for.
        EXPECT_EQ(error.path1(), folder / "file");
    }
    ::umask(savedMask);
}

TEST_F(FileSystemTest, HardenTriesBothStepsAndReportsEach) {
    writeBytes(folder / "index.sqlite", "x");
    fs::permissions(folder / "index.sqlite", fs::perms(0644));
    const Hardening done = disk.harden(folder / "index.sqlite");
    // Each field of the result holds the error of one step, so false means that this step
    // succeeded.
    EXPECT_FALSE(done.permissions);
    EXPECT_EQ(disk.status(folder / "index.sqlite").permissions, 0600u);
    EXPECT_TRUE(done.succeeded());
    const auto file = folder / "index.sqlite";
    // Asks only whether the file system knows user attributes. An attribute that is merely absent
    // gives a different error and lets the test go on.
    if (::getxattr(file.c_str(), "user.test", nullptr, 0) < 0 && errno == ENOTSUP) {
        GTEST_SKIP() << "no user attributes here";
    }
    EXPECT_TRUE(isExcludedFromBackup(file));

    // A missing file fails both steps; the second is tried although the first failed.
    const Hardening missing = disk.harden(folder / "absent");
    EXPECT_EQ(missing.permissions, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.backupExclusion, std::errc::no_such_file_or_directory);
}

// status looks at what a link leads to, linkStatus at the link itself, so the two columns differ
// only for links. A path that goes through a regular file, such as "file/below", counts as missing
// instead of raising an error.
TEST_F(FileSystemTest, StatusDescribesWhatAPathNames) {
    writeBytes(folder / "file", "12345");
    fs::permissions(folder / "file", fs::perms(0640));
    fs::create_symlink(folder / "file", folder / "link");
    fs::create_symlink(folder / "absent", folder / "dangling");
    struct Case {
        fs::path path;
        FileType followed;
        FileType itself;
    };
    for (const auto& c : {Case{folder / "file", FileType::regular, FileType::regular},
                          Case{folder.path(), FileType::directory, FileType::directory},
                          Case{folder / "absent", FileType::missing, FileType::missing},
                          Case{folder / "file" / "below", FileType::missing, FileType::missing},
                          Case{folder / "link", FileType::regular, FileType::symlink},
                          Case{folder / "dangling", FileType::missing, FileType::symlink},
                          Case{"/dev/null", FileType::other, FileType::other}}) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(disk.status(c.path).type, c.followed);
        EXPECT_EQ(disk.linkStatus(c.path).type, c.itself);
    }
    // Asked through the link, so size and permissions must be those of the target: five bytes and
    // 0640.
    const FileStatus file = disk.status(folder / "link");
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.permissions, 0640u);
    // Folders report size 0, whatever size the system gives for them.
    EXPECT_EQ(disk.status(folder.path()).size, 0u);
}

// Links that lead to each other never reach a file. That is an error and not "missing", while
// linkStatus still answers because it does not follow them.
TEST_F(FileSystemTest, StatusThrowsForALoopOfLinks) {
    fs::create_symlink(folder / "b", folder / "a");
    fs::create_symlink(folder / "a", folder / "b");
    EXPECT_EQ(errorOf([&] { disk.status(folder / "a"); }), ELOOP);
    EXPECT_EQ(disk.linkStatus(folder / "a").type, FileType::symlink);
}

TEST_F(FileSystemTest, ReadabilityOfWhatExists) {
    writeBytes(folder / "file", "");
    EXPECT_TRUE(disk.isReadable(folder / "file"));
    EXPECT_TRUE(disk.isReadable(folder.path()));
    EXPECT_FALSE(disk.isReadable(folder / "absent"));
    // The superuser may read a file of any mode, so the last check would fail there.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    fs::permissions(folder / "file", fs::perms::none);
    EXPECT_FALSE(disk.isReadable(folder / "file"));
}

}  // namespace
}  // namespace nimbret::files
