#include "platform/ipc/ServiceConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/ipc/FileLock.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/system/UniqueFd.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace nimbret::ipc {

namespace {

bool absent(int error) {
    return error == ENOENT || error == ECONNREFUSED;
}

UniqueFd trusted(UniqueFd socket, const std::string& identifier) {
    if (peerCredentials(socket.get()).uid != ::geteuid()) {
        throw IpcError("The service " + identifier + " runs as another user; its connection was refused.");
    }
    return socket;
}

[[noreturn]] void unreachable(const std::string& identifier, int error) {
    throw IpcError("Couldn't connect to the service " + identifier + ": " + std::strerror(error) + ".");
}

// Starts `executable` detached from this process (its parent becomes the session's reaper), and returns its
// pid. Throws IpcError when it can't be started.
pid_t startDetached(const ServiceConnection::Options& options) {
    // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
    std::vector<std::string> words{options.executable.string()};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int report[2];
    auto failure = [&](int error) {
        return IpcError("Couldn't start the service " + options.identifier + ": " + std::strerror(error) +
                        ".");
    };
    if (::pipe2(report, O_CLOEXEC) != 0) throw failure(errno);
    UniqueFd readEnd(report[0]), writeEnd(report[1]);
    pid_t middle = ::fork();
    if (middle < 0) throw failure(errno);
    if (middle == 0) {
        // The middle process: a new session, then the service as its child, then gone, so the service is
        // nobody's child here and leaves no zombie behind.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        // The service: its pid first, then exec's error if exec fails, so the parent reads them in order.
        pid_t self = ::getpid();
        [[maybe_unused]] ssize_t announced = ::write(report[1], &self, sizeof self);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
        }
        // Descriptors this process holds are not the service's to keep.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        int error = errno;
        [[maybe_unused]] ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t service = -1;
    ssize_t got;
    do {
        got = ::read(readEnd.get(), &service, sizeof service);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof service)) throw failure(EAGAIN);
    // The pipe stays open in the service until exec; what follows the pid is exec's error, if any.
    int execError = 0;
    do {
        got = ::read(readEnd.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof execError)) {
        throw IpcError("Couldn't start the service " + options.identifier + " from " +
                       options.executable.string() + ": " + std::strerror(execError) + ".");
    }
    return service;
}

}  // namespace

ServiceConnection::Connected ServiceConnection::connectStartingOnDemand(const Options& options) {
    const std::string& identifier = options.identifier;
    auto path = serviceSocketPath(identifier);
    int error = 0;
    if (UniqueFd socket = connectTo(path, error)) return {trusted(std::move(socket), identifier), {}};
    if (!absent(error)) unreachable(identifier, error);
    if (options.executable.empty()) throw IpcError("The service " + identifier + " is not running.");

    FileLock lock(serviceLockPath(identifier));
    // Another client may have started it while this one waited for the lock.
    if (UniqueFd socket = connectTo(path, error)) return {trusted(std::move(socket), identifier), {}};
    if (!absent(error)) unreachable(identifier, error);
    pid_t service = startDetached(options);
    // Watches the service's end even though it is not our child (and may linger unreaped as a zombie).
    UniqueFd ended(int(::syscall(SYS_pidfd_open, service, 0)));
    bool endedAlready = !ended && errno == ESRCH;
    auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    for (;;) {
        if (UniqueFd socket = connectTo(path, error))
            return {trusted(std::move(socket), identifier), std::move(ended)};
        if (!absent(error)) unreachable(identifier, error);
        pollfd watched{ended.get(), POLLIN, 0};
        if (endedAlready || (ended && ::poll(&watched, 1, 0) == 1)) {
            throw IpcError("The service " + identifier + " ended before it accepted connections.");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw IpcError("The service " + identifier + " didn't accept connections in time.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ServiceConnection::ServiceConnection(const Options& options)
    : ServiceConnection(connectStartingOnDemand(options), options.identifier) {}

ServiceConnection::ServiceConnection(Connected connected, std::string identifier)
    : Connection(std::move(connected.socket)),
      identifier_(std::move(identifier)),
      started_(std::move(connected.started)) {}

bool ServiceConnection::waitForStartedService(std::chrono::milliseconds timeout) const {
    if (!started_) return true;
    pollfd watched{started_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&watched, 1, int(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 1) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace nimbret::ipc
