#pragma once

// The wire form of calls and replies. Every message travels as one frame: a 4-byte big-endian body length,
// then the body. A body starts with its kind byte:
//
//     call  (1): id u64 | method length u32 | method bytes | payload length u32 | payload bytes
//     reply (2): id u64 | flags u8 (bit 0: data present, bit 1: error present)
//                       | [data length u32 | data bytes] | [error length u32 | error bytes]
//
// All integers are big-endian. A body must be consumed exactly: trailing bytes, unknown kinds, unknown flag
// bits and lengths that run past the body are protocol errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nimbret::ipc {

using Bytes = std::vector<std::uint8_t>;

// The largest frame body either side sends or accepts. A peer announcing a larger frame is cut off before
// anything of the body is buffered.
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;
inline constexpr std::size_t kFrameHeaderBytes = 4;

struct CallMessage {
    std::uint64_t id = 0;  // chosen by the caller; its reply carries it back
    std::string method;
    Bytes payload;

    bool operator==(const CallMessage&) const = default;
};

struct ReplyMessage {
    std::uint64_t id = 0;  // the id of the call it answers
    std::optional<Bytes> data;
    std::optional<std::string> error;

    bool operator==(const ReplyMessage&) const = default;
};

using Message = std::variant<CallMessage, ReplyMessage>;

// The whole frame (header and body) of `message`. Throws IpcError when the body would exceed `maxBody`.
Bytes encodeFrame(const Message& message, std::size_t maxBody = kMaxFrameBytes);

// The message of one frame body (without its header). Throws ProtocolError when it is malformed.
Message decodeMessage(std::span<const std::uint8_t> body);

}  // namespace nimbret::ipc
