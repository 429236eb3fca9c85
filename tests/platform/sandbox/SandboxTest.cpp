/*
 * Enters the sandbox, or one layer of it, in a forked child and makes real system calls there,
 * comparing the errno of each with the one expected. Most tests build a table of operations in the
 * parent, along with the folders and listening sockets it names; the child inherits all of it,
 * applies the restrictions and runs the table in order. The child's exit status carries the result
 * back: 0 for success, the position of the failing case, or a reserved number when the kernel
 * lacks a feature, which turns into a skip.
 */
#include "platform/sandbox/Sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/CapabilitySets.h"
#include "support/LocalSockets.h"
#include "support/TemporaryFolder.h"

namespace nimbret::sandbox {
namespace {

namespace fs = std::filesystem;

// Shares the exit status with the case numbers, so a table has to stay shorter than this, or a
// failure at that position would read as a skip.
constexpr int kUnsupported = 77;

// ThreadSanitizer's runtime starts a thread of its own in a forked child, and Landlock restricts only a
// process of one thread: a thread-sanitized build leaves the file system rules to the other builds.
#ifdef __SANITIZE_THREAD__
constexpr bool kChildrenMayRestrictFiles = false;
#else
constexpr bool kChildrenMayRestrictFiles = true;
#endif

// Runs `body` in a forked child (the sandbox can't be left again) and returns its exit status.
int inChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    // The child runs on a copy of the parent's stack, with the test runner's frames above this
    // one. Neither a return nor an exception may lead it back there, so it ends here with _exit,
    // which also skips the exit handlers and the flushing of buffers inherited from the parent.
    if (child == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, as a shell does: SIGSEGV,
    // which is 11, becomes 139, far beyond the length of the tables here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What one operation should do inside the sandbox: succeed (0) or fail with that errno.
struct Case {
    std::string name;
    std::function<int()> attempt;  // returns 0 on success, else errno
    // Compared exactly, so a refusal with EPERM where EACCES is listed fails the case.
    int expected;
};

// The system call belongs inside the argument, so that errno is read right after it. A call made
// in between could overwrite the value.
int result(bool succeeded) {
    return succeeded ? 0 : errno;
}

int openFile(const fs::path& path, int flags) {
    // The mode matters only when O_CREAT makes the file.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return error;
}

// Protocol 0 takes the family's default, so the outcome rests on family and type alone.
int makeSocket(int family, int type) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return error;
}

// socketpair is a system call apart from socket, so a filter has to rule on it separately, and the
// tables probe both.
int makePair(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}

// The first case that did not do what it should, counting from 1; 0 when all did.
int firstFailure(const std::vector<Case>& cases) {
    // Stops at the first mismatch, so a case may rely on what the ones before it left behind. A
    // failure at index 4 returns 5, and the parent finds its name at cases[5 - 1].
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].attempt() != cases[i].expected) return int(i) + 1;
    }
    return 0;
}

TEST(Sandbox, KeepsTheProcessToItsFoldersAndOffTheNetworkAndOtherServices) {
    if (!kChildrenMayRestrictFiles) GTEST_SKIP() << "a forked child runs the thread sanitizer's thread";
    testsupport::TemporaryFolder root;
    for (const char* folder : {"readable", "writable", "hidden"}) fs::create_directory(root / folder);
    std::ofstream(root / "readable" / "note.txt") << "visible";
    std::ofstream(root / "hidden" / "secret.txt") << "hidden";
    // The link lies in the readable folder and its target in the hidden one. Landlock judges the
    // file that the path resolves to, so opening the link must fail although its own folder is
    // allowed.
    fs::create_symlink(root / "hidden" / "secret.txt", root / "readable" / "link-out");
    const fs::path readable = root / "readable", writable = root / "writable", hidden = root / "hidden";
    // Services of this user's: one on a socket file in a readable folder, one on an abstract socket.
    const std::string service = (readable / "service.sock").string(),
                      abstract = testsupport::abstractAddress("nimbret-sandbox-test");
    // Both listen before the fork and stay open in the parent, so a failed connect in the child
    // can't be blamed on a missing service. The parent's own connect at the end confirms this for
    // the socket file.
    const testsupport::LocalListener pathnameService(service), abstractService(abstract);
    // The create, rename and remove cases form a chain: `made` is created, becomes `moved` and is
    // then unlinked, so their order must stay. The io_uring call passes a null parameter pointer,
    // so it could not make a ring even if it reached the kernel's own code.
    const std::vector<Case> cases = {
        {"read an allowed file", [&] { return openFile(readable / "note.txt", O_RDONLY); }, 0},
        {"list an allowed folder", [&] { return result(opendir(readable.c_str()) != nullptr); }, 0},
        {"write into a read-only folder", [&] { return openFile(readable / "new", O_WRONLY | O_CREAT); },
         EACCES},
        {"change a read-only file", [&] { return openFile(readable / "note.txt", O_WRONLY); }, EACCES},
        {"read outside the rules", [&] { return openFile(hidden / "secret.txt", O_RDONLY); }, EACCES},
        {"list outside the rules", [&] { return result(opendir(hidden.c_str()) != nullptr); }, EACCES},
        {"follow a link out of the rules", [&] { return openFile(readable / "link-out", O_RDONLY); }, EACCES},
        {"create in a read-write folder", [&] { return openFile(writable / "made", O_WRONLY | O_CREAT); }, 0},
        {"rename in a read-write folder",
         [&] { return result(::rename((writable / "made").c_str(), (writable / "moved").c_str()) == 0); }, 0},
        {"remove in a read-write folder", [&] { return result(::unlink((writable / "moved").c_str()) == 0); },
         0},
        {"read system files", [&] { return openFile("/etc/passwd", O_RDONLY); }, 0},
        {"write /dev/null", [&] { return openFile("/dev/null", O_WRONLY); }, 0},
        {"open an IPv4 socket", [] { return makeSocket(AF_INET, SOCK_STREAM); }, EACCES},
        {"open an IPv6 socket", [] { return makeSocket(AF_INET6, SOCK_DGRAM); }, EACCES},
        {"open a netlink socket", [] { return makeSocket(AF_NETLINK, SOCK_RAW); }, EACCES},
        {"open a local socket", [] { return makeSocket(AF_UNIX, SOCK_STREAM); }, 0},
        {"open a local socket pair", [] { return makePair(SOCK_STREAM); }, 0},
        {"open a local datagram socket", [] { return makeSocket(AF_UNIX, SOCK_DGRAM); }, EACCES},
        {"open a local datagram socket pair", [] { return makePair(SOCK_DGRAM); }, EACCES},
        // The kernel makes a datagram socket of a raw one.
        {"open a local raw socket", [] { return makeSocket(AF_UNIX, SOCK_RAW); }, EACCES},
        {"open a local raw socket pair", [] { return makePair(SOCK_RAW); }, EACCES},
        {"connect to a service's socket file", [&] { return testsupport::connectLocal(service); }, EACCES},
        {"connect to a service's abstract socket", [&] { return testsupport::connectLocal(abstract); },
         EACCES},
        {"set up io_uring", [] { return result(::syscall(SYS_io_uring_setup, 4, nullptr) == 0); }, EPERM},
    };
    int status = inChild([&] {
        // The socket file lies in a folder that Landlock lets the child read, and AF_UNIX stream
        // sockets may still be opened. Refusing the two connect cases is therefore left to
        // `connects = false`.
        auto outcome =
            enterSandbox({.files = withSystemFiles({.readOnly = {readable}, .readWrite = {writable}}),
                          .sockets = {.families = {AF_UNIX}, .connects = false}});
        // Both layers must be in force before the table means anything: with one of them missing,
        // operations that should be refused would succeed and look like failures of the sandbox.
        if (!outcome.landlock.applied || outcome.sockets != FilterOutcome::applied) return kUnsupported;
        return firstFailure(cases);
    });
    if (status == kUnsupported) GTEST_SKIP() << "the kernel lacks Landlock or seccomp";
    // The range is checked before indexing, since a status may also come from a signal and lie
    // beyond the table.
    EXPECT_EQ(status, 0) << (status > 0 && status <= int(cases.size()) ? cases[status - 1].name
                                                                       : "child failed");
    // The parent is untouched.
    EXPECT_EQ(openFile(hidden / "secret.txt", O_RDONLY), 0);
    EXPECT_EQ(testsupport::connectLocal(service), 0);
}

// Applies the socket filter alone, without rules for files, so connecting to the service's socket
// file depends on the filter's settings only.
TEST(Sandbox, SocketsKeepToTheirFamiliesAndMayConnectWhereAllowed) {
    testsupport::TemporaryFolder root;
    const std::string service = (root / "service.sock").string();
    const testsupport::LocalListener pathnameService(service);
    // The kernel's own refusals look different: a packet socket without CAP_NET_RAW gives EPERM,
    // and a family beyond the known ones gives EAFNOSUPPORT. EACCES therefore shows that the
    // filter answered.
    const std::vector<Case> cases = {
        {"open an IPv4 socket", [] { return makeSocket(AF_INET, SOCK_STREAM); }, 0},
        {"open an IPv6 socket", [] { return makeSocket(AF_INET6, SOCK_DGRAM); }, 0},
        {"open a netlink socket", [] { return makeSocket(AF_NETLINK, SOCK_RAW); }, 0},
        {"open a local datagram socket", [] { return makeSocket(AF_UNIX, SOCK_DGRAM); }, 0},
        {"connect to a local service", [&] { return testsupport::connectLocal(service); }, 0},
        {"open a packet socket", [] { return makeSocket(AF_PACKET, SOCK_RAW); }, EACCES},
        {"open a Bluetooth socket", [] { return makeSocket(AF_BLUETOOTH, SOCK_STREAM); }, EACCES},
        {"open a family beyond the known ones", [] { return makeSocket(AF_MAX + 1, SOCK_STREAM); }, EACCES},
        // The kernel reads the family's low 32 bits: stray bits above them must not pass for another family.
        {"open an IPv4 socket with stray high bits",
         [] {
             // The first argument is 0x100000002, AF_INET's 2 with bit 32 set. The library's
             // socket() takes an int and would drop the upper half, so a raw system call is needed
             // to bring it before the filter, which sees arguments of 64 bits.
             const long fd = ::syscall(SYS_socket, (1L << 32) | AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             if (fd >= 0) ::close(int(fd));
             return result(fd >= 0);
         },
         EACCES},
        {"set up io_uring", [] { return result(::syscall(SYS_io_uring_setup, 4, nullptr) == 0); }, EPERM},
    };
    const int status = inChild([&] {
        if (filterSockets({.families = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}, .connects = true}) !=
            FilterOutcome::applied)
            return kUnsupported;
        return firstFailure(cases);
    });
    if (status == kUnsupported) GTEST_SKIP() << "the kernel lacks seccomp";
    EXPECT_EQ(status, 0) << (status > 0 && status <= int(cases.size()) ? cases[status - 1].name
                                                                       : "child failed");
}

TEST(Sandbox, EntryLeavesNoCapability) {
    if (!kChildrenMayRestrictFiles) GTEST_SKIP() << "a forked child runs the thread sanitizer's thread";
    // With nothing held at the start, the check after entry would pass without showing anything.
    if (testsupport::heldCapabilities() == 0) GTEST_SKIP() << "the test runs without capabilities";
    // Without CAP_SETPCAP the bounding set stays.
    const bool dropsBounding = testsupport::holdsCapability(CAP_SETPCAP);
    const int status = inChild([&] {
        // The outcome is ignored on purpose of the check below: the capabilities must be gone even
        // where the kernel lacks Landlock or seccomp.
        enterSandbox({.files = withSystemFiles({}), .sockets = {}});
        const bool noBounding = testsupport::capabilitySets()["CapBnd"] == 0;
        // The conditional covers the whole conjunction. If CAP_SETPCAP was held at the start, the
        // bounding set must be empty too; otherwise its content doesn't matter.
        return testsupport::heldCapabilities() == 0 && (noBounding || !dropsBounding) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(Sandbox, ARootProcessWithoutCapabilitiesIsNoStrongerThanAUser) {
    if (::geteuid() != 0 || !testsupport::holdsCapability(CAP_SYS_PTRACE) ||
        !testsupport::holdsCapability(CAP_DAC_OVERRIDE))
        GTEST_SKIP() << "needs root with its capabilities";
    testsupport::TemporaryFolder root;
    // The path holds the parent's id, taken before the fork; /proc/self would name the child.
    // Sharing the user id is not enough to read it: the kernel applies its ptrace access check,
    // which refuses a reader that lacks capabilities the target holds, unless it has
    // CAP_SYS_PTRACE.
    const fs::path environment = "/proc/" + std::to_string(::getpid()) + "/environ",
                   foreign = root.write("foreign.txt", "another user's");
    // Once the file belongs to another id and has mode 0600, root's user id gives no access to it;
    // a capability has to.
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    fs::permissions(foreign, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<Case> cases = {
        {"read another root process's environment", [&] { return openFile(environment, O_RDONLY); }, EACCES},
        {"read another user's private file", [&] { return openFile(foreign, O_RDONLY); }, EACCES},
        {"take a capability back",
         [] {
             __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
             // Version 3 of the interface spreads each 64-bit set over two 32-bit words, hence two
             // entries. They ask for every bit in the effective and permitted sets and none in the
             // inheritable one. A process can't add to its permitted set, whatever its user id, so
             // the call gives EPERM.
             __user_cap_data_struct all[_LINUX_CAPABILITY_U32S_3] = {{~0U, ~0U, 0}, {~0U, ~0U, 0}};
             return result(::syscall(SYS_capset, &header, all) == 0);
         },
         EPERM},
    };
    // Status 100 says that a file could not be read even before the drop, in which case the later
    // refusals would prove nothing. It lies beyond the table, so it isn't taken for a case.
    const int status = inChild([&] {
        // Both are readable with the capabilities root starts with.
        if (openFile(environment, O_RDONLY) != 0 || openFile(foreign, O_RDONLY) != 0) return 100;
        dropCapabilities();
        return firstFailure(cases);
    });
    EXPECT_EQ(status, 0) << (status > 0 && status <= int(cases.size()) ? cases[status - 1].name
                                                                       : "child failed");
}

// A TCP socket listening on 127.0.0.1, at a port of the kernel's choosing, which `address` receives.
int loopbackListener(sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port 0, which asks bind for a free one; getsockname then overwrites the
    // address with the port chosen.
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The throw hands out no descriptor, so it is closed here. On success the caller has to
        // close it.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on the loopback address");
    }
    return fd;
}

TEST(Sandbox, ANetworkClientConnectsOverTheNetworkAndToNoLocalService) {
    testsupport::TemporaryFolder root;
    const std::string service = (root / "service.sock").string(),
                      abstract = testsupport::abstractAddress("nimbret-sandbox-test");
    const testsupport::LocalListener pathnameService(service), abstractService(abstract);
    sockaddr_in server;
    // Nothing ever accepts on it. The kernel completes the handshake for the listen queue, so the
    // client's connect returns without a second thread.
    const int listener = loopbackListener(server);
    // Stream and sequenced-packet pairs stay allowed because their ends are already connected to
    // each other and can't be pointed at a service. An end of a datagram pair can still name
    // another receiver when it sends, so that type is refused.
    const std::vector<Case> cases = {
        {"connect over TCP",
         [&] {
             const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const int error =
                 result(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0);
             if (fd >= 0) ::close(fd);
             return error;
         },
         0},
        {"open an IPv6 socket", [] { return makeSocket(AF_INET6, SOCK_DGRAM); }, 0},
        {"open a netlink socket", [] { return makeSocket(AF_NETLINK, SOCK_RAW); }, 0},
        {"open a local socket pair", [] { return makePair(SOCK_STREAM); }, 0},
        {"open a local sequenced-packet pair", [] { return makePair(SOCK_SEQPACKET); }, 0},
        {"open a local socket", [] { return makeSocket(AF_UNIX, SOCK_STREAM); }, EACCES},
        {"open a local datagram socket", [] { return makeSocket(AF_UNIX, SOCK_DGRAM); }, EACCES},
        {"open a local datagram socket pair", [] { return makePair(SOCK_DGRAM); }, EACCES},
        {"open a local raw socket pair", [] { return makePair(SOCK_RAW); }, EACCES},
        {"connect to a service's socket file", [&] { return testsupport::connectLocal(service); }, EACCES},
        {"connect to a service's abstract socket", [&] { return testsupport::connectLocal(abstract); },
         EACCES},
        {"open a packet socket", [] { return makeSocket(AF_PACKET, SOCK_RAW); }, EACCES},
    };
    const int status = inChild([&] {
        // `connects` keeps its default, which must allow connecting for the TCP case to pass; only
        // the local side is closed.
        if (filterSockets({.families = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}, .localConnects = false}) !=
            FilterOutcome::applied)
            return kUnsupported;
        return firstFailure(cases);
    });
    ::close(listener);
    if (status == kUnsupported) GTEST_SKIP() << "the kernel lacks seccomp";
    EXPECT_EQ(status, 0) << (status > 0 && status <= int(cases.size()) ? cases[status - 1].name
                                                                       : "child failed");
}

TEST(Sandbox, ScopingKeepsSignalsAndAbstractSocketsWithinTheSandbox) {
    if (!kChildrenMayRestrictFiles) GTEST_SKIP() << "a forked child runs the thread sanitizer's thread";
    testsupport::TemporaryFolder root;
    const std::string service = (root / "service.sock").string(),
                      abstract = testsupport::abstractAddress("nimbret-sandbox-test");
    const testsupport::LocalListener pathnameService(service), abstractService(abstract);
    // Taken before the fork, since getpid() in the child gives the child's own id, which another
    // case uses.
    const pid_t parent = ::getpid();
    // Signal 0 only asks whether signalling is permitted and delivers nothing, so the test process
    // survives even if the restriction fails. The abstract socket is refused with EPERM,
    // Landlock's answer for scoping, and not with the EACCES of the socket filter, which isn't
    // applied here.
    const std::vector<Case> cases = {
        {"signal a process outside", [&] { return result(::kill(parent, 0) == 0); }, EPERM},
        {"connect to an abstract socket made outside", [&] { return testsupport::connectLocal(abstract); },
         EPERM},
        // Socket files are no matter of scoping (the engine's filter refuses connecting to them).
        {"connect to a socket file", [&] { return testsupport::connectLocal(service); }, 0},
        {"signal itself", [] { return result(::kill(::getpid(), 0) == 0); }, 0},
        {"signal a process inside",
         [] {
             // Forked after the restriction, this process inherits it and so counts as inside. It
             // pauses to stay alive until the signal arrives.
             const pid_t child = ::fork();
             if (child == 0) {
                 ::pause();
                 ::_exit(0);
             }
             // Evaluated before waitpid, which could change errno.
             const int outcome = result(::kill(child, SIGKILL) == 0);
             ::waitpid(child, nullptr, 0);
             return outcome;
         },
         0},
        {"connect to an abstract socket made inside",
         [] {
             // The listener is made after the restriction, which places it inside. It needs a name
             // of its own because the parent's listener still holds the other one.
             const std::string inside = testsupport::abstractAddress("nimbret-sandbox-test-inside");
             const testsupport::LocalListener service(inside);
             return testsupport::connectLocal(inside);
         },
         0},
    };
    const int status = inChild([&] {
        // Reading and writing are allowed from the root folder down, so the refusals in the table
        // come from scoping and not from file rules.
        const LandlockOutcome outcome = restrictWithLandlock({.readOnly = {"/"}, .readWrite = {"/"}});
        if (!outcome.scoped) return kUnsupported;
        return firstFailure(cases);
    });
    if (status == kUnsupported) GTEST_SKIP() << "the kernel's Landlock has no scoping (ABI 6)";
    EXPECT_EQ(status, 0) << (status > 0 && status <= int(cases.size()) ? cases[status - 1].name
                                                                       : "child failed");
}

TEST(Sandbox, TheSocketFilterCoversThreadsThatRunAlready) {
    int status = inChild([] {
        std::mutex mutex;
        std::condition_variable changed;
        bool filtered = false;
        int error = -1;
        // A seccomp filter covers the calling thread and those it starts later, unless it is
        // synchronized to the others. This thread runs before the filter is installed and opens
        // its socket only afterwards, so EACCES shows that the filter reached it.
        std::thread early([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filtered; });
            error = makeSocket(AF_INET, SOCK_STREAM);
        });
        if (filterSockets({}) != FilterOutcome::applied) {
            early.detach();
            return kUnsupported;
        }
        {
            // Setting the flag under the mutex keeps the change from falling between the waiter's
            // check and its sleep, where the notification would be lost.
            std::lock_guard lock(mutex);
            filtered = true;
        }
        changed.notify_all();
        // Joining also orders the thread's write to `error` before the read that follows.
        early.join();
        return error == EACCES ? 0 : 1;
    });
    if (status == kUnsupported) GTEST_SKIP() << "the kernel lacks seccomp";
    EXPECT_EQ(status, 0);
}

TEST(Sandbox, TheFileSystemIsRestrictedOnlyBeforeOtherThreadsStart) {
    int status = inChild([] {
        std::mutex mutex;
        // Holding the mutex keeps the second thread alive and blocked during the call. Otherwise
        // it might already have ended, leaving a process of one thread again.
        std::unique_lock hold(mutex);
        std::thread other([&] { std::lock_guard wait(mutex); });
        int outcome = 1;
        try {
            restrictWithLandlock({});
        } catch (const std::logic_error&) {
            outcome = 0;
        }
        // Released before the join, which would otherwise wait for a thread that waits for this
        // mutex.
        hold.unlock();
        other.join();
        return outcome;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace nimbret::sandbox
