/*
 * Turns calls and replies into length-prefixed frames and turns frame bodies back into messages.
 * Encoding appends through a writer to a buffer that starts with room for the header, and the body
 * length goes in last, once it is known. Decoding walks the body with a reader that checks each
 * length before using it, and a body must end exactly where its message does. Both directions must
 * keep the same field order.
 */
#include "platform/ipc/Message.h"

#include <string_view>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

namespace {

constexpr std::uint8_t kCallKind = 1;
constexpr std::uint8_t kReplyKind = 2;
constexpr std::uint8_t kHasData = 1;
constexpr std::uint8_t kHasError = 2;

class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}
    void byte(std::uint8_t value) { out_.push_back(value); }
    // Emits the highest byte first: with bytes = 4 the shifts are 24, 16, 8 and 0, so 300 becomes
    // 00 00 01 2C.
    void integer(std::uint64_t value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            out_.push_back(std::uint8_t(value >> shift));
    }
    void field(const void* data, std::size_t size) {
        integer(size, 4);
        auto* begin = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), begin, begin + size);
    }

  private:
    Bytes& out_;
};

// Reads a body front to back; every read checks the bytes left first.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
    std::uint8_t byte() { return std::uint8_t(integer(1)); }
    std::uint64_t integer(std::size_t bytes) {
        need(bytes, "an integer");
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | body_[at_ + i];
        at_ += bytes;
        return value;
    }
    // The returned span points into the body and is valid only as long as the body is; the decoder
    // copies out of it.
    std::span<const std::uint8_t> field(const char* what) {
        std::size_t size = std::size_t(integer(4));
        need(size, what);
        auto bytes = body_.subspan(at_, size);
        at_ += size;
        return bytes;
    }
    void end() const {
        if (at_ != body_.size()) throw ProtocolError("A message has bytes after its end.");
    }

  private:
    // Comparing with what is left, and not adding to at_, keeps a huge length from overflowing:
    // at_ never passes the end, so the subtraction can't wrap.
    void need(std::size_t bytes, const char* what) const {
        if (bytes > body_.size() - at_)
            throw ProtocolError(std::string("A message ends inside ") + what + ".");
    }
    std::span<const std::uint8_t> body_;
    std::size_t at_ = 0;
};

std::string text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Bytes encodeFrame(const Message& message, std::size_t maxBody) {
    Bytes frame(kFrameHeaderBytes, 0);
    Writer writer(frame);
    if (const auto* call = std::get_if<CallMessage>(&message)) {
        // 17 is the fixed part of a call body: 1 for the kind, 8 for the id and 4 for each of the
        // two lengths.
        frame.reserve(kFrameHeaderBytes + 17 + call->method.size() + call->payload.size());
        writer.byte(kCallKind);
        writer.integer(call->id, 8);
        writer.field(call->method.data(), call->method.size());
        writer.field(call->payload.data(), call->payload.size());
    } else {
        const auto& reply = std::get<ReplyMessage>(message);
        writer.byte(kReplyKind);
        writer.integer(reply.id, 8);
        // The flags tell the decoder which fields follow, so data that is present but empty (flag
        // set, length 0) stays distinct from absent data.
        writer.byte((reply.data ? kHasData : 0) | (reply.error ? kHasError : 0));
        if (reply.data) writer.field(reply.data->data(), reply.data->size());
        if (reply.error) writer.field(reply.error->data(), reply.error->size());
    }
    std::size_t body = frame.size() - kFrameHeaderBytes;
    if (body > maxBody) throw IpcError(replyErrors::tooLarge);
    // Overwrites the zero header bytes; the length excludes the header itself.
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) frame[i] = std::uint8_t(body >> (8 * (3 - i)));
    return frame;
}

Message decodeMessage(std::span<const std::uint8_t> body) {
    Reader reader(body);
    std::uint8_t kind = reader.byte();
    if (kind == kCallKind) {
        CallMessage call;
        call.id = reader.integer(8);
        call.method = text(reader.field("a method name"));
        auto payload = reader.field("a payload");
        call.payload.assign(payload.begin(), payload.end());
        reader.end();
        return call;
    }
    if (kind == kReplyKind) {
        ReplyMessage reply;
        reply.id = reader.integer(8);
        std::uint8_t flags = reader.byte();
        if (flags & ~(kHasData | kHasError)) throw ProtocolError("A reply has unknown flags.");
        if (flags & kHasData) {
            auto data = reader.field("reply data");
            reply.data.emplace(data.begin(), data.end());
        }
        if (flags & kHasError) reply.error = text(reader.field("an error text"));
        reader.end();
        return reply;
    }
    throw ProtocolError("A message has an unknown kind.");
}

}  // namespace nimbret::ipc
