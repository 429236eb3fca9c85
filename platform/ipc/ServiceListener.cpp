/*
 * Runs a service's accept loop on its own thread and keeps the connections that the delegate took.
 * The thread sleeps in poll on the listening socket and on an eventfd; a new connection passes the
 * uid check, a sweep of ended connections and the delegate before it joins connections_. The mutex
 * guards that list, the delegate pointer and the start of the thread, and is never held while the
 * delegate runs or a connection is destroyed. The destructor stops the thread before it drops the
 * connections.
 */
#include "platform/ipc/ServiceListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ipc/IpcError.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/SocketActivation.h"
#include "platform/log/Log.h"

namespace nimbret::ipc {

std::unique_ptr<ServiceListener> ServiceListener::service(std::string_view identifier) {
    auto path = serviceSocketPath(identifier);
    auto running = FileLock::tryToTake(serviceRunningLockPath(identifier));
    if (!running) throw IpcError("Couldn't listen on " + path.string() + ": the service is already running.");
    std::unique_ptr<ServiceListener> listener;
    if (auto passed = takeActivatedSocket()) {
        listener = std::make_unique<ServiceListener>(std::move(*passed));
    } else {
        // Only a socket made here gets an owned path. With an activated socket ownedPath_ stays
        // empty, so the destructor leaves its file in place.
        listener = std::make_unique<ServiceListener>(listenOn(path), path);
    }
    listener->running_ = std::move(running);
    return listener;
}

ServiceListener::ServiceListener(UniqueFd socket, std::filesystem::path ownedPath)
    : socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ownedPath_(std::move(ownedPath)) {
    if (!wake_)
        throw IpcError(std::string("Couldn't create an event descriptor: ") + std::strerror(errno) + ".");
}

ServiceListener::~ServiceListener() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    // Joined before the swap, so that no accept() can still add a connection after it. The eventfd
    // is never read, so the wake-up also holds when the thread has yet to reach poll.
    if (thread_.joinable()) thread_.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    connections.clear();
    // running_ is released only after this body, so no new instance made by service() can have put
    // its own socket at this path yet.
    if (!ownedPath_.empty()) ::unlink(ownedPath_.c_str());
}

void ServiceListener::setDelegate(ListenerDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

void ServiceListener::resume() {
    std::lock_guard lock(mutex_);
    // Stays true even after the loop has ended on a poll error, so a later call doesn't restart
    // it.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { acceptLoop(); });
}

std::size_t ServiceListener::connectionCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& connection : connections_) count += connection->isValid() ? 1 : 0;
    return count;
}

void ServiceListener::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::Logger("ipc").error("The listener stopped: {}", log::Public(std::strerror(errno)));
            return;
        }
        if (watched[1].revents != 0) return;
        if (watched[0].revents == 0) continue;
        UniqueFd accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            // Out of descriptors or memory: wait a little instead of spinning on the pending connection.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        accept(std::move(accepted));
    }
}

void ServiceListener::accept(UniqueFd socket) {
    PeerCredentials peer;
    try {
        peer = peerCredentials(socket.get());
    } catch (const IpcError&) {
        return;
    }
    if (peer.uid != ::geteuid()) {
        log::Logger("ipc").error("Refused a connection from process {} of user {}", log::Public(peer.pid),
                                 log::Public(peer.uid));
        return;
    }
    auto connection = std::make_unique<Connection>(std::move(socket));
    ListenerDelegate* delegate;
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            // The splice moves the node itself into the other list, which is why `next` is taken
            // first.
            if (!(*it)->isValid()) ended.splice(ended.end(), connections_, it);
            it = next;
        }
        delegate = delegate_;
    }
    // Released outside the lock: releasing waits for a handler that may still be running.
    ended.clear();
    // Called without mutex_, so the delegate may call connectionCount(), which doesn't include
    // this connection until it is kept.
    if (delegate == nullptr || !delegate->shouldAcceptNewConnection(*connection)) return;
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
}

[[noreturn]] void endServiceProcess() {
    // _exit runs no destructors or exit handlers, so the log has to be flushed here.
    log::flush();
    ::_exit(0);
}

[[noreturn]] void serveForever() {
    for (;;) ::pause();
}

}  // namespace nimbret::ipc
