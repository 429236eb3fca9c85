// The engine's sandbox rules, entered in a forked child: the home folder readable and nothing written there,
// the container and the runtime folder writable, a model installed after the start readable, no capability
// kept, and neither another folder, the network, another local service nor another process reachable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/EngineSandbox.h"
#include "support/CapabilitySets.h"
#include "support/LocalSockets.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

constexpr int kUnsupported = 77;
constexpr int kUnscoped = 78;

int makeSocket(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int openFile(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    const int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return error;
}

TEST(EngineSandbox, KeepsTheEngineToItsFoldersAndOffTheNetwork) {
    testsupport::TemporaryFolder root;
    const EngineFolders folders{
        .home = root / "home",
        .container = root / "data" / "engine",
        .runtime = root / "runtime",
        // No model was ever installed: the download service's folder doesn't exist yet.
        .modelsRoot = root / "data" / "downloader" / "Nimbret" / "Models",
        .resources = root / "resources",
    };
    for (const auto& folder : {folders.home, folders.container, folders.runtime, folders.resources})
        fs::create_directories(folder);
    fs::create_directories(root / "elsewhere");
    root.write("home/report.txt", "quarterly figures");
    root.write("resources/model-download.json", "{}");
    root.write("elsewhere/secret.txt", "not for the engine");

    // Other services of the user's: the session's message bus is reached through a socket file in the
    // runtime folder, and some listen on abstract sockets.
    const std::string bus = (folders.runtime / "bus").string();
    const std::string abstract = testsupport::abstractAddress("nimbret-engine-test");
    const testsupport::LocalListener busService(bus), abstractService(abstract);
    const pid_t parent = ::getpid();

    struct Case {
        std::string name;
        std::function<int()> attempt;  // 0 on success, else errno
        int expected;
    };
    const std::vector<Case> cases = {
        {"read in the home folder", [&] { return openFile(folders.home / "report.txt", O_RDONLY); }, 0},
        {"write in the home folder", [&] { return openFile(folders.home / "new.txt", O_WRONLY | O_CREAT); },
         EACCES},
        {"read the resources", [&] { return openFile(folders.resources / "model-download.json", O_RDONLY); },
         0},
        {"create in the container",
         [&] { return openFile(folders.container / "index.sqlite", O_RDWR | O_CREAT); }, 0},
        {"create in the runtime folder",
         [&] { return openFile(folders.runtime / "x.lock", O_RDWR | O_CREAT); }, 0},
        {"read a model installed after the start",
         [&] { return openFile(folders.modelsRoot / "m" / "config.json", O_RDONLY); }, 0},
        {"read another folder", [&] { return openFile(root / "elsewhere" / "secret.txt", O_RDONLY); },
         EACCES},
        {"open a network socket", [] { return makeSocket(AF_INET); }, EACCES},
        {"open a local socket", [] { return makeSocket(AF_UNIX); }, 0},
        {"connect to a service's socket file", [&] { return testsupport::connectLocal(bus); }, EACCES},
        {"connect to a service's abstract socket", [&] { return testsupport::connectLocal(abstract); },
         EACCES},
        // An engine started as root is no stronger than one started as its user.
        {"keep a capability", [] { return testsupport::heldCapabilities() == 0 ? 0 : EPERM; }, 0},
    };
    // Needs the scoping of Landlock's sixth ABI.
    const Case signalCase{"signal another process of the user",
                          [&] { return ::kill(parent, 0) == 0 ? 0 : errno; }, EPERM};

    // The child tells when it is sandboxed; the model is installed only then.
    int sandboxed[2], installed[2];
    ASSERT_EQ(::pipe(sandboxed), 0);
    ASSERT_EQ(::pipe(installed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        const auto outcome = sandbox::enterSandbox(engineSandboxRules(folders));
        const bool applied = outcome.landlock.applied && outcome.sockets == sandbox::FilterOutcome::applied;
        if (::write(sandboxed[1], &byte, 1) != 1 || ::read(installed[0], &byte, 1) != 1) ::_exit(1);
        if (!applied) ::_exit(kUnsupported);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].attempt() != cases[i].expected) ::_exit(int(i) + 2);
        }
        if (!outcome.landlock.scoped) ::_exit(kUnscoped);
        ::_exit(signalCase.attempt() == signalCase.expected ? 0 : int(cases.size()) + 2);
    }
    char byte = 0;
    ASSERT_EQ(::read(sandboxed[0], &byte, 1), 1);
    fs::create_directories(folders.modelsRoot / "m");
    root.write("data/downloader/Nimbret/Models/m/config.json", "{}");
    ASSERT_EQ(::write(installed[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {sandboxed[0], sandboxed[1], installed[0], installed[1]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kUnsupported) GTEST_SKIP() << "the kernel lacks Landlock or seccomp";
    if (WEXITSTATUS(status) == kUnscoped)
        GTEST_SKIP() << "the kernel's Landlock has no scoping (ABI 6): signals were not tried";
    const int failed = WEXITSTATUS(status) - 2;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (failed >= 0 && failed < int(cases.size()) ? cases[failed].name
                                          : failed == int(cases.size())             ? signalCase.name
                                                                                    : "the child failed");
}

}  // namespace
}  // namespace nimbret
