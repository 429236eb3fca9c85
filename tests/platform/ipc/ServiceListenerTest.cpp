/*
 * Checks the service side: a ServiceListener owns the socket and running lock of a service, admits
 * peers and hands each new Connection to its delegate. CountingDelegate exports one ScriptedObject
 * and counts accepted and ended connections, and RunningService sets up a listener with it. Most
 * tests connect real clients and read those counters, using an answered call as proof that the
 * connection was accepted. Two tests fork, one to connect as another user and one to become a
 * service that inherits its listening socket.
 */
#include "platform/ipc/ServiceListener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/files/Paths.h"
#include "platform/ipc/FileLock.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/ServiceConnection.h"
#include "platform/ipc/TestObjects.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/log/Log.h"
#include "support/WaitUntil.h"

namespace nimbret::ipc {
namespace {

namespace fs = std::filesystem;
using namespace ipc::testsupport;
using nimbret::testsupport::waitUntil;

constexpr const char* kIdentifier = "org.nimbret.test.listener";

// Accepts every connection with a ScriptedObject and counts what happens.
class CountingDelegate : public ListenerDelegate {
  public:
    // The object and the handler are in place before resume lets calls in. The handler holds this,
    // so the delegate must outlive the connections it accepted.
    bool shouldAcceptNewConnection(Connection& connection) override {
        ++accepted;
        connection.setExportedObject(object);
        connection.setInvalidationHandler([this] { ++invalidations; });
        connection.resume();
        return true;
    }
    // Shared by all connections, so its received count is the sum over them.
    std::shared_ptr<ScriptedObject> object = std::make_shared<ScriptedObject>();
    std::atomic<int> accepted{0};
    std::atomic<int> invalidations{0};
};

// The service kIdentifier listening in a runtime folder of its own, with a CountingDelegate.
struct RunningService : ::testing::Test {
    // The listener was already made by its member initializer. The delegate is set before resume
    // so that the first connection finds it.
    RunningService() {
        listener->setDelegate(&delegate);
        listener->resume();
    }
    // Destroyed in reverse order: the listener goes first, while the delegate it points to and the
    // runtime folder with its socket still exist.
    ScopedRuntimeDirectory runtime;
    CountingDelegate delegate;
    std::unique_ptr<ServiceListener> listener = ServiceListener::service(kIdentifier);
};

std::unique_ptr<Connection> client(const fs::path& socket) {
    int error = 0;
    UniqueFd fd = connectTo(socket, error);
    EXPECT_TRUE(fd) << std::strerror(error);
    auto connection = std::make_unique<Connection>(std::move(fd));
    connection->resume();
    return connection;
}

TEST(ServiceListener, TheServiceSocketIsPrivateAndRemovedAtTheEnd) {
    ScopedRuntimeDirectory runtime;
    fs::path socket = runtime.path() / "nimbret" / (std::string(kIdentifier) + ".sock");
    {
        auto listener = ServiceListener::service(kIdentifier);
        // The listener has not been resumed yet, so the permissions are right from the moment the
        // socket exists.
        struct stat info {};
        ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(socket.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // A second instance of a live service is refused and leaves the first one's socket in place.
        EXPECT_THROW(ServiceListener::service(kIdentifier), IpcError);
        EXPECT_TRUE(fs::exists(socket));
    }
    // The lock taken here is a temporary and is free again after the statement, as the next
    // listener for this identifier needs it.
    EXPECT_TRUE(FileLock::tryToTake(serviceRunningLockPath(kIdentifier)))
        << "the listener's end frees its lock";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

    // A socket file left by a service that ended without removing it is replaced.
    listenOn(socket);  // the descriptor closes at once, the file stays
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
    CountingDelegate delegate;
    auto listener = ServiceListener::service(kIdentifier);
    listener->setDelegate(&delegate);
    listener->resume();
    EXPECT_EQ(client(socket)->callAndWait("echo", bytes("hi")).data, bytes("hi"));

    // A path that is not a socket is never removed.
    fs::path file = runtime.path() / "file.sock";
    { std::ofstream(file) << "keep"; }
    EXPECT_THROW(listenOn(file), IpcError);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(RunningService, ASecondInstanceIsRefusedWithoutConnectingToTheFirst) {
    auto connection = client(serviceSocketPath(kIdentifier));
    // The answer proves the first connection was accepted, so the count at the end is exact.
    ASSERT_EQ(connection->callAndWait("echo", bytes("x")).data, bytes("x"));
    try {
        ServiceListener::service(kIdentifier);
        ADD_FAILURE() << "a second listener";
    } catch (const IpcError& error) {
        EXPECT_STREQ(error.what(), ("Couldn't listen on " + serviceSocketPath(kIdentifier).string() +
                                    ": the service is already running.")
                                       .c_str());
    }
    // A connection the second one had made would have been accepted before this one.
    auto again = client(serviceSocketPath(kIdentifier));
    EXPECT_EQ(again->callAndWait("echo", bytes("y")).data, bytes("y"));
    // The two are connection and again, both still open, so nothing has been invalidated either.
    EXPECT_EQ(delegate.accepted.load(), 2);
    EXPECT_EQ(delegate.invalidations.load(), 0);
}

TEST_F(RunningService, AClosedConnectionIsInvalidatedOnTheServiceSide) {
    {
        // No executable is given, so this can only reach the service already running.
        ServiceConnection connection({.identifier = kIdentifier});
        connection.resume();
        EXPECT_EQ(connection.callAndWait("echo", bytes("x")).data, bytes("x"));
        EXPECT_EQ(listener->connectionCount(), 1u);
    }
    // The service notices the closing on its own time, hence the wait. The count is then read at
    // once, so the listener must have dropped the connection before its handler runs.
    EXPECT_TRUE(waitUntil([&] { return delegate.invalidations.load() == 1; }));
    EXPECT_EQ(listener->connectionCount(), 0u);
}

TEST(ServiceListener, APeerOfAnotherUserIsRefusedWithoutReplyOrInvalidation) {
    nimbret::testsupport::TemporaryFolder folder;
    // The other user has to be able to pass through the folder to reach the socket.
    fs::permissions(folder.path(), fs::perms(0755));
    fs::path socket = folder / "open.sock";
    CountingDelegate delegate;
    ServiceListener listener(listenOn(socket), socket);
    // Opened up on purpose, so that only the peer check stands between the other user and the service.
    fs::permissions(socket, fs::perms(0666));
    listener.setDelegate(&delegate);
    listener.resume();
    auto records = std::make_shared<log::MemorySink>();
    // Collects the log records in memory for the check at the end, and the previous sink is put
    // back before they are read.
    auto previous = log::setSink(records);

    // Encoded before the fork, so the child only has to send it.
    Bytes call = encodeFrame(CallMessage{1, "echo", bytes("hello")});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status 10 means the user switch failed, 11 that connecting failed, and 12 that the
        // read brought a byte or an unexpected error.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int error = 0;
        UniqueFd fd = connectTo(socket, error);
        if (!fd) ::_exit(11);
        sendAll(fd.get(), call);
        std::uint8_t byte;
        // Blocks until the service answers or closes, so the child does not finish before the
        // refusal.
        ssize_t got = ::read(fd.get(), &byte, 1);
        // Closed without a word: end of stream, or a reset since the call was left unread.
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(client(socket)->callAndWait("echo", bytes("owner")).data, bytes("owner"));
    // Only the owner's client reached the delegate. The refused peer was turned away before that,
    // which is why it causes no invalidation either.
    EXPECT_EQ(delegate.accepted.load(), 1);
    EXPECT_EQ(delegate.object->received.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return delegate.invalidations.load() == 1; }));  // the owner's client ended
    log::setSink(previous);
    auto logged = records->records();
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].message.find("of user 65534"), std::string::npos) << logged[0].message;
}

TEST_F(RunningService, BadFramesEndOnlyTheConnectionThatSentThem) {
    fs::path socket = serviceSocketPath(kIdentifier);
    auto good = client(socket);
    EXPECT_EQ(good->callAndWait("echo", bytes("before")).data, bytes("before"));
    // The first header announces 2,147,483,647 bytes and sends none. The second frame has a
    // correct length of 2, but its body starts with 8, which is neither a call nor a reply.
    for (Bytes bad : {Bytes{0x7f, 0xff, 0xff, 0xff}, Bytes{0, 0, 0, 2, 8, 8}}) {
        int error = 0;
        UniqueFd raw = connectTo(socket, error);
        ASSERT_TRUE(raw);
        sendAll(raw.get(), bad);
        EXPECT_EQ(readToEnd(raw.get()), Bytes{});
    }
    // One invalidation for each bad sender. The good connection is the one still counted below.
    EXPECT_TRUE(waitUntil([&] { return delegate.invalidations.load() == 2; }));
    EXPECT_EQ(good->callAndWait("echo", bytes("after")).data, bytes("after"));
    EXPECT_EQ(listener->connectionCount(), 1u);
}

TEST(ServiceListener, ASocketHandedOverByActivationIsUsed) {
    nimbret::testsupport::TemporaryFolder folder;
    ScopedRuntimeDirectory runtime;
    fs::path socket = folder / "activated.sock";
    // Made before the fork so that the child inherits the open descriptor.
    UniqueFd listening = listenOn(socket);
    // execve takes writable char pointers, so the texts are kept in strings that live here. They
    // are built before the fork because allocating memory afterwards is not async-signal-safe.
    std::string service = (files::executableDirectory() / "ipc_test_service").string();
    std::string identifier = kIdentifier;
    char* argv[] = {service.data(), identifier.data(), nullptr};
    // The service's running lock lies in the test's runtime folder.
    std::string runtimeText = "XDG_RUNTIME_DIR=" + runtime.path().string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // dup2 onto itself would keep close-on-exec set.
        if (listening.get() == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening.get(), 3) != 3) ::_exit(20);
        // Formatted by hand: only async-signal-safe calls after fork.
        char pidText[32] = "LISTEN_PID=";
        // The digits come out last first: 407 is stored as 7, 0, 4 and then copied backwards.
        // "LISTEN_PID=" has 11 characters, so they go in from index 11, and the zeros filling the
        // rest of pidText end the string.
        char digits[16];
        int count = 0;
        for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[count++] = char('0' + pid % 10);
        for (int i = 0; i < count; ++i) pidText[11 + i] = digits[count - 1 - i];
        // Under systemd's activation protocol passed descriptors start at 3, and LISTEN_PID must
        // be the receiver's own id, which exec does not change. envp replaces the whole
        // environment, so the runtime folder has to be passed along too.
        char fds[] = "LISTEN_FDS=1";
        char* envp[] = {pidText, fds, runtimeText.data(), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(21);
    }
    // The child has its own copy. The socket is already listening, so the client below can connect
    // before the service has begun to accept.
    listening.reset();
    {
        auto connection = client(socket);
        // The id in the reply shows that the forked process answered, not a service started some
        // other way.
        EXPECT_EQ(connection->callAndWait("pid", {}).data, bytes(std::to_string(child)));
        // With a socket handed over, the service makes none at its usual path.
        EXPECT_FALSE(fs::exists(serviceSocketPath(kIdentifier)));
    }
    // The service ends with status 0 once its connection ends.
    int status = 0;
    // The client's scope has to close before this wait, since the service runs until its
    // connection ends.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbret::ipc
