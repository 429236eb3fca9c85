/*
 * Sends calls through EngineXPCProxy over a real socket pair to a fake engine and compares what
 * comes back. A call goes from the proxy through the client connection to the service connection,
 * which hands it to FakeEngine::receive; the reply handle carries the answer back the same way.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "NimbretCore/client/EngineXPCProxy.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/TestObjects.h"

namespace nimbret {
namespace {

using ipc::testsupport::bytes;

// The engine's side of the connection: answers "status" with data, "fail" with an error, drops "drop", and
// answers "late" from another thread.
class FakeEngine : public ipc::ExportedObject {
  public:
    // No branch takes "drop", so its handle goes away unanswered when this returns, and the caller
    // gets the noReply error instead of waiting forever.
    void receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) override {
        if (method == "status") {
            reply.succeed(std::move(payload));
        } else if (method == "fail") {
            reply.fail("Unknown method " + method);
        } else if (method == "late") {
            // The thread holds its own copy of the handle, which keeps the request open after
            // receive has returned.
            std::thread([reply]() mutable { reply.succeed(bytes("{}")); }).detach();
        }
    }
};

struct Connected {
    std::shared_ptr<ipc::Connection> service, client;
    std::unique_ptr<EngineXPCProxy> proxy;
    Connected() {
        ipc::testsupport::SocketPair sockets;
        service = std::make_shared<ipc::Connection>(std::move(sockets.a));
        client = std::make_shared<ipc::Connection>(std::move(sockets.b));
        // The receiver is in place before either side resumes, so the first call already finds it.
        service->setExportedObject(std::make_shared<FakeEngine>());
        service->resume();
        client->resume();
        proxy = std::make_unique<EngineXPCProxy>(client);
    }
};

TEST(EngineXPC, CallsCrossTheConnectionAndComeBackOnce) {
    Connected connected;
    struct Case {
        const char* method;
        ipc::Reply expected;
    };
    const std::vector<Case> cases = {
        {"status", {bytes("{\"a\":1}"), std::nullopt}},
        {"fail", {std::nullopt, std::string("Unknown method fail")}},
        {"drop", {std::nullopt, std::string(ipc::replyErrors::noReply)}},
        {"late", {bytes("{}"), std::nullopt}},
    };
    for (const auto& c : cases) {
        std::promise<ipc::Reply> answer;
        connected.proxy->call(
            c.method, bytes("{\"a\":1}"),
            [&](std::optional<std::vector<std::uint8_t>> data, std::optional<std::string> error) {
                // A second answer to the same call would make set_value throw, as a promise takes
                // one value.
                answer.set_value(ipc::Reply{std::move(data), std::move(error)});
            });
        // Waiting here keeps the promise, which the callback holds by reference, alive until it is
        // set.
        EXPECT_EQ(answer.get_future().get(), c.expected) << c.method;
        EXPECT_EQ(connected.proxy->callAndWait(c.method, bytes("{\"a\":1}")), c.expected) << c.method;
    }
}

TEST(EngineXPC, AnEndedServiceAnswersWithAnError) {
    Connected connected;
    connected.service->invalidate();
    EXPECT_EQ(connected.proxy->callAndWait("status", {}).error,
              std::string(ipc::replyErrors::connectionInvalid));
}

}  // namespace
}  // namespace nimbret
