#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ipc/Message.h"

namespace nimbret::ipc {

// Cuts a byte stream into frame bodies (see Message.h for the frame form). Bytes go in as they arrive, in any
// pieces; whole bodies come out in order. Requires: external synchronisation.
class FrameDecoder {
  public:
    explicit FrameDecoder(std::size_t maxBody = kMaxFrameBytes) : maxBody_(maxBody) {}

    // Appends bytes read from the stream. Throws ProtocolError as soon as a frame header announces a body
    // larger than the cap; the decoder is then unusable.
    void feed(std::span<const std::uint8_t> bytes);

    // The next whole frame body, or nothing until more bytes arrive.
    std::optional<Bytes> next();

    // Whether bytes of an unfinished frame are buffered (at the end of the stream: a truncated frame).
    bool hasPartialFrame() const { return buffered() > 0; }

  private:
    std::size_t buffered() const { return buffer_.size() - start_; }
    void checkHeader() const;

    const std::size_t maxBody_;
    Bytes buffer_;
    std::size_t start_ = 0;  // where the next frame begins in buffer_
};

}  // namespace nimbret::ipc
