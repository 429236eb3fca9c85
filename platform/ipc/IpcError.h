#pragma once

#include <stdexcept>
#include <string>

namespace nimbret::ipc {

// A failure of the IPC layer itself: a socket that cannot be made, reached or trusted, a service that cannot
// be started. `what()` is a sentence fit to show a user.
class IpcError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bytes from a peer that are not a well-formed frame or message. The connection that received them ends.
class ProtocolError : public IpcError {
  public:
    using IpcError::IpcError;
};

// The error texts that the layer itself puts into replies, so that callers can tell them apart.
namespace replyErrors {
// A call whose connection ended before its reply arrived (or that was made on an ended connection).
inline constexpr const char* connectionInvalid = "The connection to the service was invalidated.";
// A call whose reply handle was released on the service side without an answer.
inline constexpr const char* noReply = "The service ended the call without replying.";
// A call or reply larger than the frame size cap; it is not sent.
inline constexpr const char* tooLarge = "The message is too large to send.";
// A call that reached a connection exporting no object.
inline constexpr const char* nothingExported = "The service exports no interface on this connection.";
}  // namespace replyErrors

}  // namespace nimbret::ipc
