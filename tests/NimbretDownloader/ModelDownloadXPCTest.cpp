/*
 * Drives the model download calls across a connected socket pair inside one process. A call goes
 * from the proxy through the client connection to the exported object on the service side, and its
 * reply or error comes back the same way. The single test covers answered calls, a dropped reply,
 * an unknown method name and a closed connection. Its steps share one pair of connections, so the
 * invalidation has to come last.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <variant>

#include "NimbretCore/client/ModelDownloadXPCProxy.h"
#include "NimbretDownloader/ModelDownloadXPCExport.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/TestObjects.h"

namespace nimbret {
namespace {

using ipc::testsupport::bytes;

// Replies which method ran; drops the retry.
class FakeDownloads : public ModelDownloadXPC {
  public:
    void statusWithReply(Reply reply) override { reply(bytes("status")); }
    void startWithReply(Reply reply) override { reply(bytes("start")); }
    // The reply is destroyed without being called, which the client sees as the noReply error.
    void retryWithReply(Reply) override {}
};

struct Connected {
    std::shared_ptr<ipc::Connection> service, client;
    Connected() {
        ipc::testsupport::SocketPair sockets;
        service = std::make_shared<ipc::Connection>(std::move(sockets.a));
        client = std::make_shared<ipc::Connection>(std::move(sockets.b));
        // Exported before the service resumes, so that no call can arrive while there is no object
        // to take it.
        service->setExportedObject(
            std::make_shared<ModelDownloadXPCExport>(std::make_shared<FakeDownloads>()));
        service->resume();
        client->resume();
    }
};

// What one proxy call ended in: the reply's data or the error handler's text.
using Outcome = std::variant<std::vector<std::uint8_t>, std::string>;

// Blocks until one of the two callbacks fulfils the promise, which both share. An answer that
// arrives before get_future() is kept by the promise, but there is no timeout: a call that ends in
// neither callback would hang the test.
Outcome outcome(std::shared_ptr<ipc::Connection> client,
                void (ModelDownloadXPC::*method)(ModelDownloadXPC::Reply)) {
    auto answer = std::make_shared<std::promise<Outcome>>();
    ModelDownloadXPCProxy proxy(client, [answer](const std::string& error) { answer->set_value(error); });
    (proxy.*method)([answer](std::vector<std::uint8_t> data) { answer->set_value(std::move(data)); });
    return answer->get_future().get();
}

TEST(ModelDownloadXPC, EachMethodReachesItsCounterpartOrTheErrorHandler) {
    Connected connected;
    EXPECT_EQ(outcome(connected.client, &ModelDownloadXPC::statusWithReply), Outcome(bytes("status")));
    EXPECT_EQ(outcome(connected.client, &ModelDownloadXPC::startWithReply), Outcome(bytes("start")));
    EXPECT_EQ(outcome(connected.client, &ModelDownloadXPC::retryWithReply),
              Outcome(std::string(ipc::replyErrors::noReply)));
    // Bypasses the proxy to send the C++ method's name, which isn't the name used on the wire. The
    // service answers with an error instead of leaving the call open.
    EXPECT_EQ(connected.client->callAndWait("statusWithReply", {}),
              (ipc::Reply{std::nullopt, std::string("Unknown method statusWithReply")}));
    connected.service->invalidate();
    EXPECT_EQ(outcome(connected.client, &ModelDownloadXPC::statusWithReply),
              Outcome(std::string(ipc::replyErrors::connectionInvalid)));
}

}  // namespace
}  // namespace nimbret
