#include "platform/ipc/FrameDecoder.h"

#include <string>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

namespace {
std::size_t bodyLength(const std::uint8_t* header) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) length = (length << 8) | header[i];
    return length;
}
}  // namespace

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    // Drop the bodies already handed out before growing, so they do not pile up in front.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    checkHeader();
}

void FrameDecoder::checkHeader() const {
    if (buffered() < kFrameHeaderBytes) return;
    std::size_t length = bodyLength(buffer_.data() + start_);
    if (length > maxBody_) {
        throw ProtocolError("A frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                            std::to_string(maxBody_) + " bytes.");
    }
}

std::optional<Bytes> FrameDecoder::next() {
    if (buffered() < kFrameHeaderBytes) return std::nullopt;
    std::size_t length = bodyLength(buffer_.data() + start_);
    if (buffered() - kFrameHeaderBytes < length) return std::nullopt;
    auto begin = buffer_.begin() + std::ptrdiff_t(start_ + kFrameHeaderBytes);
    Bytes body(begin, begin + std::ptrdiff_t(length));
    start_ += kFrameHeaderBytes + length;
    // The following frame's header may already be here: refuse an oversized one now, not on the next read.
    checkHeader();
    return body;
}

}  // namespace nimbret::ipc
