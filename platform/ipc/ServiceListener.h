#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/ipc/Connection.h"
#include "platform/ipc/FileLock.h"
#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// Decides about each new connection to a listener.
class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;

    // Called on the listener's thread, one connection at a time, for every connection whose peer runs as this
    // process's effective user (others are refused before they get here). The connection is not resumed yet:
    // set its exported object and invalidation handler, resume it and return true to keep it; returning false
    // ends it at once.
    virtual bool shouldAcceptNewConnection(Connection& connection) = 0;
};

// Accepts connections on a listening Unix-domain socket and hands each to its delegate. A peer whose uid
// (SO_PEERCRED) differs from this process's effective uid is refused: its socket is closed at once, nothing
// is read from it or replied to it, the delegate never sees it, and the refusal is logged; it is no
// connection and so no invalidation. The listener keeps the accepted connections until they end.
class ServiceListener {
  public:
    // The listener of the service `identifier`: on the socket handed over by socket activation when this
    // process got one (see SocketActivation.h), else on a new socket at serviceSocketPath(identifier), which
    // the listener removes when it ends. It holds the service's running lock (serviceRunningLockPath) for its
    // whole life. Throws IpcError when neither socket can be had, and, before any socket is touched, when
    // another instance holds the running lock: finding a live service takes no connection to it, whose end
    // would end that service.
    static std::unique_ptr<ServiceListener> service(std::string_view identifier);

    // Listens on `socket`, a listening Unix-domain stream socket. `ownedPath`, when given, is the socket file
    // to remove when the listener ends.
    explicit ServiceListener(UniqueFd socket, std::filesystem::path ownedPath = {});
    // Stops accepting, ends the connections it accepted (their invalidation handlers run), and removes its
    // socket file. Requires: not called from a delegate or from a handler of one of its connections.
    ~ServiceListener();
    ServiceListener(const ServiceListener&) = delete;
    ServiceListener& operator=(const ServiceListener&) = delete;

    // The delegate, not owned: it must outlive the listener. Set it before resume(); without one every
    // connection is ended at once.
    void setDelegate(ListenerDelegate* delegate);

    // Starts accepting on the listener's own thread and returns. Only the first call counts.
    void resume();

    // Connections accepted and not ended yet.
    std::size_t connectionCount() const;

  private:
    void acceptLoop();
    void accept(UniqueFd socket);

    std::optional<FileLock> running_;  // the service's running lock, held by a listener made by service()
    UniqueFd socket_;
    UniqueFd wake_;  // an eventfd that stops the accept loop
    std::filesystem::path ownedPath_;
    ListenerDelegate* delegate_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Connection>>
        connections_;  // guarded by mutex_: accepted, ended ones reaped lazily
};

// Ends a service's process at once with exit status 0, after flushing its log: what a service whose
// connection ended does, whatever work is still running. Safe to call from any thread.
[[noreturn]] void endServiceProcess();

// Parks the calling thread for good: the last call of a service's entry point, after resuming its listener,
// leaves the process to its connections' threads.
[[noreturn]] void serveForever();

}  // namespace nimbret::ipc
