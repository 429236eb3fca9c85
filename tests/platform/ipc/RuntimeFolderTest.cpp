/*
 * Checks where sockets and lock files of services live and who may use that folder. The folder is
 * taken from XDG_RUNTIME_DIR, or from a per-user path in /tmp when that is unusable, and is
 * brought to mode 0700 or refused if it is a link, a file or someone else's. Names built from
 * service identifiers must be plain file names.
 */
#include "platform/ipc/RuntimeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/IpcError.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "support/TemporaryFolder.h"

namespace nimbret::ipc {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedRuntimeDirectory;

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(RuntimeFolder, LivesInTheUsersRuntimeDirectoryAndIsPrivate) {
    ScopedRuntimeDirectory runtime;
    fs::create_directory(runtime.path() / "nimbret");
    // The folder exists beforehand with wider permissions, so runtimeFolder has to tighten it, not
    // just create it correctly.
    fs::permissions(runtime.path() / "nimbret", fs::perms(0755));
    EXPECT_EQ(runtimeFolder(), runtime.path() / "nimbret");
    EXPECT_EQ(modeOf(runtime.path() / "nimbret"), 0700u);
    EXPECT_EQ(serviceSocketPath("org.nimbret.nimbret.engine"),
              runtime.path() / "nimbret" / "org.nimbret.nimbret.engine.sock");
    EXPECT_EQ(serviceLockPath("org.nimbret.nimbret.engine"),
              runtime.path() / "nimbret" / "org.nimbret.nimbret.engine.lock");
}

TEST(RuntimeFolder, AFolderThatIsNotOursIsRefused) {
    nimbret::testsupport::TemporaryFolder root;
    fs::create_directory(root / "target");
    fs::permissions(root / "target", fs::perms(0755));
    fs::create_directory_symlink(root / "target", root / "link");
    { std::ofstream(root / "file") << "x"; }
    fs::create_directory(root / "foreign");
    // Giving a folder to another user takes root rights, so the test stops here without them.
    ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
    for (const char* name : {"link", "file", "foreign"}) {
        EXPECT_THROW(ensurePrivateFolder(root / name), IpcError) << name;
    }
    EXPECT_EQ(modeOf(root / "target"), 0755u);  // the link's target was left alone
    EXPECT_NO_THROW(ensurePrivateFolder(root / "made"));
    EXPECT_EQ(modeOf(root / "made"), 0700u);
}

TEST(RuntimeFolder, WithoutAUsableRuntimeDirectoryItFallsBackToTmpPerUser) {
    // Run as another user in a child, so the fallback folder is not one that real services of this user use.
    const fs::path fallback = "/tmp/nimbret-65534";
    // Remembered so that the cleanup at the end removes the folder only if this test brought it
    // into being.
    bool existed = fs::exists(fallback);
    // Changing user affects the whole process and cannot be undone, hence the child. It reports
    // through its exit status: 10 for the user switch, 11 for another path, 12 for an exception,
    // 13 for a wrong folder.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // Unset, relative and absent directories must each lead to the fallback. The cast gives
        // the null the same type as the texts, which the list needs.
        for (const char* value : {static_cast<const char*>(nullptr), "relative/run", "/nonexistent/run"}) {
            if (value) {
                ::setenv("XDG_RUNTIME_DIR", value, 1);
            } else {
                ::unsetenv("XDG_RUNTIME_DIR");
            }
            try {
                if (runtimeFolder() != fallback) ::_exit(11);
            } catch (...) {
                ::_exit(12);
            }
        }
        struct stat info {};
        if (::lstat(fallback.c_str(), &info) != 0 || info.st_uid != 65534 || (info.st_mode & 07777) != 0700) {
            ::_exit(13);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!existed) fs::remove_all(fallback);
}

TEST(RuntimeFolder, IdentifiersMustBePlainFileNames) {
    ScopedRuntimeDirectory runtime;
    for (const char* valid : {"org.nimbret.nimbret.engine", "a", "A-b_c.9"}) {
        EXPECT_NO_THROW(serviceSocketPath(valid)) << valid;
    }
    // Refusing a leading dot and any slash keeps the result directly inside the runtime folder.
    for (const char* invalid : {"", ".hidden", "..", "a/b", "a b", "engine\n"}) {
        EXPECT_THROW(serviceSocketPath(invalid), IpcError) << invalid;
        EXPECT_THROW(serviceLockPath(invalid), IpcError) << invalid;
    }
}

}  // namespace
}  // namespace nimbret::ipc
