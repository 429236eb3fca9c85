#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/Message.h"

namespace nimbret::ipc {

namespace detail {
// What a reply handle needs of its connection: a way to send one reply. Implemented by the connection.
class ReplySender {
  public:
    virtual ~ReplySender() = default;
    // Sends `reply` when the connection still stands; drops it silently otherwise.
    virtual void sendReply(const ReplyMessage& reply) = 0;
};
}  // namespace detail

// The one answer owed to one incoming call. Copies share that answer: the first `send` among them goes to the
// caller and every later one is ignored. When the last copy ends without an answer, the caller is answered
// with no data and the error replyErrors::noReply, so no caller waits forever. Answering after the
// connection ended does nothing. Safe for concurrent use; may be answered from any thread.
class ReplyHandle {
  public:
    ReplyHandle(std::weak_ptr<detail::ReplySender> connection, std::uint64_t id);

    // Sends the reply with `data` and `error` as given (either, both or neither may be present). Returns
    // whether this was the answer; false when the call was answered already. A reply whose frame would exceed
    // the size cap is replaced by the error replyErrors::tooLarge.
    bool send(std::optional<Bytes> data, std::optional<std::string> error);
    bool succeed(Bytes data) { return send(std::move(data), std::nullopt); }
    bool fail(std::string error) { return send(std::nullopt, std::move(error)); }

    // Whether the call has been answered, through this copy or another.
    bool answered() const;

  private:
    struct Pending {
        Pending(std::weak_ptr<detail::ReplySender> connection, std::uint64_t id)
            : connection(std::move(connection)), id(id) {}
        ~Pending();
        bool send(std::optional<Bytes> data, std::optional<std::string> error);

        std::weak_ptr<detail::ReplySender> connection;
        std::uint64_t id;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<Pending> pending_;
};

}  // namespace nimbret::ipc
