#include "tools/nimbretctl/ServiceClients.h"

#include <future>
#include <utility>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "platform/ipc/ServiceConnection.h"

namespace nimbret::ctl {

namespace {

std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

}  // namespace

ServiceClients::ServiceClients(std::filesystem::path serviceFolder)
    : serviceFolder_(std::move(serviceFolder)) {}

std::shared_ptr<ipc::Connection> ServiceClients::connect(Service service) {
    ipc::ServiceConnection::Options options;
    if (service == Service::engine) {
        options.identifier = engineServiceID();
        options.executable = serviceFolder_ / "NimbretEngine";
    } else {
        options.identifier = ModelAssets::downloaderID();
        options.executable = serviceFolder_ / "NimbretDownloader";
    }
    auto connection = std::make_shared<ipc::ServiceConnection>(options);
    connection->resume();
    return connection;
}

Answer ServiceClients::call(Service service, const std::string& method,
                            const std::vector<std::uint8_t>& payload) {
    if (service == Service::engine) {
        if (!engineConnection_ || !engineConnection_->isValid()) {
            engine_.reset();
            engineConnection_ = connect(Service::engine);
            engine_ = std::make_unique<EngineXPCProxy>(engineConnection_);
        }
        auto reply = engine_->callAndWait(method, payload);
        if (reply.error) return Answer{std::nullopt, std::move(reply.error)};
        return Answer{text(reply.data.value_or(std::vector<std::uint8_t>{})), std::nullopt};
    }
    if (!downloaderConnection_ || !downloaderConnection_->isValid()) {
        downloaderConnection_ = connect(Service::downloader);
    }
    // The proxy answers through one of two callbacks; the promise takes whichever comes.
    auto answer = std::make_shared<std::promise<Answer>>();
    ModelDownloadXPCProxy downloader(downloaderConnection_, [answer](const std::string& error) {
        answer->set_value(Answer{std::nullopt, error});
    });
    auto future = answer->get_future();
    auto reply = [answer](std::vector<std::uint8_t> data) {
        answer->set_value(Answer{text(data), std::nullopt});
    };
    if (method == ModelDownloadXPC::statusMethod) {
        downloader.statusWithReply(reply);
    } else if (method == ModelDownloadXPC::startMethod) {
        downloader.startWithReply(reply);
    } else if (method == ModelDownloadXPC::retryMethod) {
        downloader.retryWithReply(reply);
    } else {
        return Answer{std::nullopt, "The download service has no method " + method + "."};
    }
    return future.get();
}

}  // namespace nimbret::ctl
