#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// The answer to a call as its caller receives it: optional data and an optional error text. An answer made by
// this layer (connection ended, nothing exported, too large, unanswered) has no data and an error text from
// replyErrors.
struct Reply {
    std::optional<Bytes> data;
    std::optional<std::string> error;

    bool operator==(const Reply&) const = default;
};

using ReplyCallback = std::function<void(Reply)>;

namespace detail {
class ConnectionCore;
}

// One end of a connection between two processes over a Unix-domain stream socket. Either end may export an
// object that receives the other end's calls, and either end may call; every call gets exactly one reply.
//
// Life: configure (exported object, invalidation handler), then resume(), which starts delivery on the
// connection's own thread: incoming calls go to the exported object and replies to their callbacks, in
// arrival order. The connection ends (is invalidated) when the peer closes it, when the peer sends a frame
// that is oversized, truncated or malformed (that connection alone ends; the process goes on), or when
// invalidate() is called or the Connection is destroyed. On ending, every call still waiting is answered with
// replyErrors::connectionInvalid, then the invalidation handler runs once, on the connection's thread (or on
// the caller of invalidate() for a connection never resumed). Replies sent after the end are dropped.
//
// Safe for concurrent use. Callbacks and handlers must not throw.
class Connection {
  public:
    // Takes a connected Unix-domain stream socket. Throws IpcError when the peer's credentials can't be read.
    explicit Connection(UniqueFd socket);
    // Invalidates the connection (see invalidate()).
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The peer's process, user and group, read when the connection was made.
    const PeerCredentials& peer() const;

    // The object that receives the peer's calls. Without one, calls are answered with
    // replyErrors::nothingExported. Set it before resume().
    void setExportedObject(std::shared_ptr<ExportedObject> object);

    // Runs once when the connection ends. Set it before resume().
    void setInvalidationHandler(std::function<void()> handler);

    // Starts delivery. Only the first call counts; a connection that has ended stays ended.
    void resume();

    // Sends a call and returns at once. `reply` runs exactly once: with the peer's answer, on the
    // connection's thread; or with an error answer from this layer, on the calling thread when the connection
    // has ended already or the call is too large to send, else on the connection's thread when it ends first.
    // Replies arrive only while the connection is resumed.
    void call(std::string method, Bytes payload, ReplyCallback reply);

    // Sends a call and waits for its answer. Throws std::logic_error when called on the connection's own
    // thread (from a callback or the exported object, where it would wait for itself) or before resume().
    Reply callAndWait(std::string method, Bytes payload);

    // Ends the connection: the peer sees it closed. Returns once the invalidation handler has run, except
    // when called on the connection's own thread, which returns at once. Calling it again does nothing more.
    void invalidate();

    // Whether the connection has not ended yet.
    bool isValid() const;

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace nimbret::ipc
