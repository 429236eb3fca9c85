/*
 * Runs both ends of a Connection in one process and checks what callers are told when calls
 * succeed, fail, are dropped, grow too large or outlive the connection. Pair joins a client to a
 * service end that exports a ScriptedObject and counts the invalidations of each. Replies and ends
 * arrive on other threads, so the tests wait through promises, callAndWait or waitUntil before
 * they look at results. The last test replaces the client with a raw socket to send bytes a
 * Connection would not produce.
 */
#include "platform/ipc/Connection.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/ipc/IpcError.h"
#include "platform/ipc/TestObjects.h"
#include "platform/ipc/UnixSocket.h"
#include "support/WaitUntil.h"

namespace nimbret::ipc {
namespace {

using namespace ipc::testsupport;
using nimbret::testsupport::waitUntil;

// A service end exporting a ScriptedObject and a client end, both resumed, over a socket pair.
struct Pair {
    std::shared_ptr<ScriptedObject> object = std::make_shared<ScriptedObject>();
    std::atomic<int> serviceInvalidations{0};
    std::atomic<int> clientInvalidations{0};
    // Declared after the counters and so destroyed before them: the invalidation handlers still
    // write to the counters while a connection is being torn down.
    std::unique_ptr<Connection> service;
    std::unique_ptr<Connection> client;

    Pair() {
        SocketPair sockets;
        service = std::make_unique<Connection>(std::move(sockets.a));
        client = std::make_unique<Connection>(std::move(sockets.b));
        // The exported object and the handlers are set before resume, so the first call or an
        // early end already finds them.
        service->setExportedObject(object);
        service->setInvalidationHandler([this] { ++serviceInvalidations; });
        client->setInvalidationHandler([this] { ++clientInvalidations; });
        service->resume();
        client->resume();
    }
};

TEST(Connection, EveryCallGetsExactlyOneAnswer) {
    Pair pair;
    struct Case {
        const char* method;
        Reply expected;
    };
    // The payload is the same for each method, so "fail" returns it as error text. "neither" is an
    // answer with no data and no error, which is different from "drop", where the missing answer
    // is reported as noReply.
    const std::vector<Case> cases = {
        {"echo", {bytes("payload"), std::nullopt}},
        {"fail", {std::nullopt, std::string("payload")}},
        {"neither", {std::nullopt, std::nullopt}},
        {"twice", {bytes("first"), std::nullopt}},
        {"drop", {std::nullopt, std::string(replyErrors::noReply)}},
        {"throw", {std::nullopt, std::string("thrown while receiving")}},
    };
    for (const auto& c : cases) {
        std::atomic<int> answers{0};
        std::promise<Reply> first;
        pair.client->call(c.method, bytes("payload"), [&](Reply reply) {
            // A promise can be set once, and a second set_value would throw. Extra answers are
            // therefore only counted.
            if (answers++ == 0) first.set_value(std::move(reply));
        });
        EXPECT_EQ(first.get_future().get(), c.expected) << c.method;
        // A call that follows on the same connection is answered after it, so a second answer to the first
        // would have arrived by then.
        EXPECT_EQ(pair.client->callAndWait("echo", bytes("fence")).data, bytes("fence"));
        EXPECT_EQ(answers.load(), 1) << c.method;
    }
    // A method that throws or drops its reply fails that one call and leaves the connection
    // usable.
    EXPECT_TRUE(pair.client->isValid());
    EXPECT_EQ(pair.serviceInvalidations.load(), 0);
}

TEST(Connection, RepliesMayComeOutOfOrderAndMatchTheirCalls) {
    Pair pair;
    std::promise<Reply> slow;
    pair.client->call("later", {}, [&](Reply reply) { slow.set_value(std::move(reply)); });
    EXPECT_EQ(pair.client->callAndWait("echo", bytes("fast")).data, bytes("fast"));
    // The echo was sent after "later" and has been answered, so the service has already received
    // "later" and its handle must be among the kept ones.
    auto kept = pair.object->takeKept();
    ASSERT_EQ(kept.size(), 1u);
    // The reply is given from a thread that belongs to neither connection. The lambda is mutable
    // because succeed is called on its own copy of the handle.
    std::thread([handle = kept[0]]() mutable { handle.succeed(bytes("slow")); }).join();
    EXPECT_EQ(slow.get_future().get().data, bytes("slow"));
}

TEST(Connection, ALargePayloadTravelsAndAnOversizedOneIsNotSent) {
    Pair pair;
    // The 64 bytes leave room for the fields around the payload: kind, id, method name and lengths
    // count towards the cap, both in the call and in the echoed reply.
    Bytes large(kMaxFrameBytes - 64, 0x5a);
    EXPECT_EQ(pair.client->callAndWait("echo", large).data, large);
    // This payload alone fills the cap, so with its fields it is over. The call is answered with
    // an error and nothing is sent, which is why the connection stays valid.
    Reply refused = pair.client->callAndWait("echo", Bytes(kMaxFrameBytes, 1));
    EXPECT_EQ(refused, (Reply{std::nullopt, std::string(replyErrors::tooLarge)}));
    EXPECT_TRUE(pair.client->isValid());
    // The service answers with the size error, not the data, when its reply would be too large.
    EXPECT_EQ(pair.client->callAndWait("huge", {}),
              (Reply{std::nullopt, std::string(replyErrors::tooLarge)}));
    EXPECT_TRUE(pair.client->isValid());
}

TEST(Connection, TheEndAnswersWaitingCallsThenRunsTheHandlerOnce) {
    Pair pair;
    std::promise<Reply> waiting;
    pair.client->call("later", {}, [&](Reply reply) { waiting.set_value(std::move(reply)); });
    // Without this wait the service could end before the call reached it, and the test would not
    // cover a call already held by the service.
    ASSERT_TRUE(waitUntil([&] { return pair.object->received.load() == 1; }));
    pair.service->invalidate();
    // Read without waiting: invalidate returns only after the handler has run. The client learns
    // of the end through the socket, so its counter needs waitUntil below.
    EXPECT_EQ(pair.serviceInvalidations.load(), 1);
    EXPECT_EQ(waiting.get_future().get(), (Reply{std::nullopt, std::string(replyErrors::connectionInvalid)}));
    ASSERT_TRUE(waitUntil([&] { return pair.clientInvalidations.load() == 1; }));
    EXPECT_FALSE(pair.client->isValid());

    // Later calls are answered at once on the calling thread; answers to calls kept by the ended service go
    // nowhere; nothing runs the handlers again.
    std::optional<Reply> late;
    pair.client->call("echo", {}, [&](Reply reply) { late = std::move(reply); });
    EXPECT_EQ(late, (Reply{std::nullopt, std::string(replyErrors::connectionInvalid)}));
    for (auto& handle : pair.object->takeKept()) handle.succeed(bytes("too late"));
    pair.client->invalidate();
    pair.service->invalidate();
    EXPECT_EQ(pair.serviceInvalidations.load(), 1);
    EXPECT_EQ(pair.clientInvalidations.load(), 1);
}

TEST(Connection, AConnectionNeverResumedEndsOnTheCallerOfInvalidate) {
    SocketPair sockets;
    Connection connection(std::move(sockets.a));
    // A plain bool and a plain optional are enough here, because without resume the handler and
    // the answer both run inside invalidate on this thread.
    bool ended = false;
    connection.setInvalidationHandler([&] { ended = true; });
    std::optional<Reply> answer;
    // The call is held, not refused, until invalidate answers it. callAndWait throws instead,
    // since it would block the thread that still has to resume or end the connection.
    connection.call("echo", {}, [&](Reply reply) { answer = std::move(reply); });
    EXPECT_THROW(connection.callAndWait("echo", {}), std::logic_error);
    connection.invalidate();
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer, (Reply{std::nullopt, std::string(replyErrors::connectionInvalid)}));
}

TEST(Connection, WaitingOnItsOwnThreadIsRefused) {
    Pair pair;
    std::promise<bool> refused;
    // The reply callback runs on the client's own thread, the one that would have to read the
    // second answer, so waiting there could never finish.
    pair.client->call("echo", {}, [&](Reply) {
        try {
            pair.client->callAndWait("echo", {});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    EXPECT_TRUE(refused.get_future().get());
}

TEST(Connection, CallsWithoutAnExportedObjectAreAnswered) {
    SocketPair sockets;
    Connection bare(std::move(sockets.a));
    Connection client(std::move(sockets.b));
    bare.resume();
    client.resume();
    EXPECT_EQ(client.callAndWait("echo", {}),
              (Reply{std::nullopt, std::string(replyErrors::nothingExported)}));
}

// What a broken or hostile peer sends: each ends the connection that received it, with no reply.
TEST(Connection, BadFramesEndTheConnectionWithoutAReply) {
    // A frame starts with its body length in four bytes, highest first, so header(5) is 0, 0, 0,
    // 5.
    auto header = [](std::uint32_t length) {
        return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                     std::uint8_t(length)};
    };
    Bytes truncated = encodeFrame(CallMessage{1, "echo", bytes("payload")});
    // The header still announces the full length, so the receiver is left waiting for three bytes.
    truncated.resize(truncated.size() - 3);
    Bytes garbage = header(5);
    // The length is right, but the body begins with 9, which is no message kind.
    garbage.insert(garbage.end(), {9, 9, 9, 9, 9});
    // Well formed, but the service never made a call with id 42.
    Bytes strayReply = encodeFrame(ReplyMessage{42, bytes("{}"), std::nullopt});
    struct Case {
        const char* name;
        Bytes sent;
    };
    const std::vector<Case> cases = {
        {"oversized", header(std::uint32_t(kMaxFrameBytes + 1))},
        {"truncated", truncated},
        {"garbage", garbage},
        {"reply to no call", strayReply},
        {"empty frame", header(0)},
    };
    for (const auto& c : cases) {
        SocketPair sockets;
        auto object = std::make_shared<ScriptedObject>();
        std::atomic<int> invalidations{0};
        // Declared after the object and the counter, so it ends before what its handler refers to
        // goes away.
        Connection service(std::move(sockets.a));
        service.setExportedObject(object);
        service.setInvalidationHandler([&] { ++invalidations; });
        service.resume();
        ASSERT_TRUE(sendAll(sockets.b.get(), c.sent)) << c.name;
        // The truncated frame's end only shows when its sender stops writing.
        ::shutdown(sockets.b.get(), SHUT_WR);
        // Only the writing side was shut down, so a reply could still arrive here. Empty bytes
        // mean the service closed without sending one.
        EXPECT_EQ(readToEnd(sockets.b.get()), Bytes{}) << c.name;
        EXPECT_TRUE(waitUntil([&] { return invalidations.load() == 1; })) << c.name;
        EXPECT_EQ(object->received.load(), 0) << c.name;
    }
}

}  // namespace
}  // namespace nimbret::ipc
