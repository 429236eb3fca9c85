/*
 * Delivers one answer per call: copies of a handle share one state, whose atomic flag admits a
 * single send and whose destructor answers if none did.
 */
#include "platform/ipc/ReplyHandle.h"

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

ReplyHandle::ReplyHandle(std::weak_ptr<detail::ReplySender> connection, std::uint64_t id)
    : pending_(std::make_shared<Pending>(std::move(connection), id)) {}

bool ReplyHandle::send(std::optional<Bytes> data, std::optional<std::string> error) {
    return pending_->send(std::move(data), std::move(error));
}

bool ReplyHandle::answered() const {
    return pending_->answered.load();
}

bool ReplyHandle::Pending::send(std::optional<Bytes> data, std::optional<std::string> error) {
    // The exchange sets and tests in one step, so of several threads answering at once exactly one
    // goes on.
    if (answered.exchange(true)) return false;
    if (auto sender = connection.lock())
        sender->sendReply(ReplyMessage{id, std::move(data), std::move(error)});
    return true;
}

ReplyHandle::Pending::~Pending() {
    if (!answered.load()) send(std::nullopt, std::string(replyErrors::noReply));
}

}  // namespace nimbret::ipc
