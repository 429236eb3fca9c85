// The IPC frame decoder and the call and reply messages inside frames: a byte stream, cut into pieces of
// any size (the first input byte chooses it), yields whole frame bodies within the size cap or fails with
// ProtocolError alone, and every body that decodes encodes back to the very same bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/Message.h"

namespace nimbret::fuzz {

namespace {

// A small cap, so that oversized frames are within the fuzzer's reach.
constexpr std::size_t kCap = 4096;

void add(ipc::Bytes& stream, const ipc::Message& message) {
    ipc::Bytes frame = ipc::encodeFrame(message);
    stream.insert(stream.end(), frame.begin(), frame.end());
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    ipc::Bytes calls{7};  // the first byte sets the piece size
    add(calls, ipc::CallMessage{1, "status", {'{', '}'}});
    add(calls, ipc::CallMessage{2, "search", {'{', '"', 't', '"', ':', '1', '}'}});
    add(calls, ipc::CallMessage{~0ull, "", {}});
    seeds.add("calls", calls);
    ipc::Bytes replies{1};
    add(replies, ipc::ReplyMessage{1, ipc::Bytes{'[', ']'}, std::nullopt});
    add(replies, ipc::ReplyMessage{2, std::nullopt, std::string("Unknown method x")});
    add(replies, ipc::ReplyMessage{3, ipc::Bytes{}, std::string("both")});
    add(replies, ipc::ReplyMessage{4, std::nullopt, std::nullopt});
    seeds.add("replies", replies);
    seeds.add("oversized", std::string("\x00\x00\x10\x01", 4));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    ipc::FrameDecoder decoder(fuzz::kCap);
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
            while (auto body = decoder.next()) {
                NIMBRET_PROMISE(body->size() <= fuzz::kCap);
                try {
                    ipc::Message message = ipc::decodeMessage(*body);
                    ipc::Bytes again = ipc::encodeFrame(message, fuzz::kCap);
                    NIMBRET_PROMISE(std::equal(again.begin() + ipc::kFrameHeaderBytes, again.end(),
                                               body->begin(), body->end()));
                } catch (const ipc::ProtocolError&) {
                    // A malformed body ends its connection; the stream after it is not read.
                    return 0;
                }
            }
        }
    } catch (const ipc::ProtocolError&) {
        return 0;  // an oversized frame, refused from its header
    }
    return 0;
}
