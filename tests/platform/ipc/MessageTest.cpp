/*
 * Checks the wire format and the decoder that cuts a byte stream into frames. encodeFrame puts a
 * length header before a message body, FrameDecoder takes bytes through feed and hands out whole
 * bodies through next, and decodeMessage turns a body back into a call or a reply. Wrong bodies
 * and oversized announcements from the other end raise ProtocolError, while a message too large to
 * send raises IpcError at the sender.
 */
#include "platform/ipc/Message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {
namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The span points into the frame, which must outlive it and be at least a header long.
std::span<const std::uint8_t> bodyOf(const Bytes& frame) {
    return std::span(frame).subspan(kFrameHeaderBytes);
}

TEST(Message, EveryShapeSurvivesTheRoundTrip) {
    // The cases cover the largest id, an empty method name, payload bytes that are not text, and
    // each combination of data and error being present or absent.
    const std::vector<Message> messages = {
        CallMessage{1, "status", bytes("{}")},
        CallMessage{~0ull, "", {}},
        CallMessage{7, "search", Bytes{0, 255, 0, 10}},
        ReplyMessage{1, bytes("{\"ready\":true}"), std::nullopt},
        ReplyMessage{2, std::nullopt, std::string("Unknown method ")},
        ReplyMessage{3, Bytes{}, std::nullopt},  // empty data is data, not "no data"
        ReplyMessage{4, std::nullopt, std::nullopt},
        ReplyMessage{5, bytes("x"), std::string("both")},
    };
    for (const auto& message : messages) {
        Bytes frame = encodeFrame(message);
        EXPECT_EQ(decodeMessage(bodyOf(frame)), message) << frame.size();
    }
}

TEST(Message, MalformedBodiesAreProtocolErrors) {
    // Returns a copy, since the frames passed in below are temporaries.
    auto body = [](const Bytes& frame) { return Bytes(frame.begin() + kFrameHeaderBytes, frame.end()); };
    const Bytes call = body(encodeFrame(CallMessage{9, "search", bytes("{\"text\":\"tax\"}")}));
    const Bytes reply = body(encodeFrame(ReplyMessage{9, bytes("[]"), std::string("e")}));
    struct Case {
        const char* name;
        Bytes body;
    };
    // A body is a kind byte, 1 for a call or 2 for a reply, then eight id bytes and the fields of
    // that kind. The method length of four 0xff bytes claims 4,294,967,295 bytes where one
    // follows, so it has to be checked against what is left before it is used.
    std::vector<Case> cases = {
        {"empty", {}},
        {"unknown kind", {3, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"call cut inside its id", Bytes(call.begin(), call.begin() + 5)},
        {"call cut inside its payload", Bytes(call.begin(), call.end() - 1)},
        {"call with a byte after its end",
         [&] {
             auto b = call;
             b.push_back(0);
             return b;
         }()},
        {"method length past the end", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 's'}},
        {"reply with unknown flags", {2, 0, 0, 0, 0, 0, 0, 0, 1, 4}},
        {"reply missing its error text", Bytes(reply.begin(), reply.end() - 5)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decodeMessage(c.body), ProtocolError) << c.name;
    }
}

TEST(Message, ABodyOverTheCapIsNotEncoded) {
    // The cap counts the body without its frame header. Around the payload lie 1 kind byte, 8 id
    // bytes, 4 for the method length, 1 for "m" and 4 for the payload length, 18 in all. So 100
    // bytes just fit and 101 do not.
    EXPECT_NO_THROW(encodeFrame(CallMessage{1, "m", Bytes(100)}, 100 + 18));
    EXPECT_THROW(encodeFrame(CallMessage{1, "m", Bytes(101)}, 100 + 18), IpcError);
}

TEST(FrameDecoder, FramesComeOutWholeHoweverTheBytesArrive) {
    Bytes stream;
    std::vector<Message> sent = {CallMessage{1, "a", bytes("one")},
                                 ReplyMessage{1, bytes("two"), std::nullopt},
                                 CallMessage{2, "b", Bytes(70'000, 7)}};
    for (const auto& message : sent) {
        Bytes frame = encodeFrame(message);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Pieces of 1 and 3 split the four-byte header, 4096 splits the 70,000-byte payload, and the
    // full size delivers several frames in one feed, which is why next is called until it returns
    // nothing.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
        FrameDecoder decoder;
        std::vector<Message> received;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be shorter, and subspan must not be asked for more than remains.
            decoder.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            while (auto body = decoder.next()) received.push_back(decodeMessage(*body));
        }
        EXPECT_EQ(received, sent) << "pieces of " << piece;
        EXPECT_FALSE(decoder.hasPartialFrame());
    }
}

TEST(FrameDecoder, AnOversizedFrameIsRefusedFromItsHeaderAlone) {
    FrameDecoder decoder(1000);
    Bytes announce{0, 0, 0x03, 0xe9};  // 1001 bytes announced, none sent
    EXPECT_THROW(decoder.feed(announce), ProtocolError);

    // Behind a good frame in the same read, the oversized header is refused as soon as it is reached.
    FrameDecoder behind(1000);
    Bytes stream = encodeFrame(CallMessage{1, "a", {}});
    stream.insert(stream.end(), {0xff, 0xff, 0xff, 0xff});
    EXPECT_THROW(
        {
            behind.feed(stream);
            while (behind.next()) {
            }
        },
        ProtocolError);
}

TEST(FrameDecoder, AnUnfinishedFrameIsVisible) {
    FrameDecoder decoder;
    Bytes frame = encodeFrame(CallMessage{1, "status", {}});
    // With one byte held back next yields nothing and keeps what it has, so the final byte alone
    // completes the frame.
    decoder.feed(std::span(frame).first(frame.size() - 1));
    EXPECT_FALSE(decoder.next());
    EXPECT_TRUE(decoder.hasPartialFrame());
    decoder.feed(std::span(frame).last(1));
    EXPECT_TRUE(decoder.next());
    EXPECT_FALSE(decoder.hasPartialFrame());
}

}  // namespace
}  // namespace nimbret::ipc
