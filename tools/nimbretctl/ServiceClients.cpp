#include "tools/nimbretctl/ServiceClients.h"

#include <chrono>
#include <future>
#include <utility>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "platform/json/Json.h"

namespace nimbret::ctl {

namespace {

// A service ends at once with its connection; one that takes longer is left to end on its own.
constexpr std::chrono::milliseconds serviceEndTimeout{10'000};

std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

const std::string settingsMethod(rawValue(EngineMethod::settings));

// Ends `connection` and waits for the service it started to end with it.
void close(const std::shared_ptr<ipc::ServiceConnection>& connection) {
    if (!connection) return;
    connection->invalidate();
    connection->waitForStartedService(serviceEndTimeout);
}

}  // namespace

ServiceClients::ServiceClients(std::filesystem::path serviceFolder, SettingsFile settings)
    : serviceFolder_(std::move(serviceFolder)), settings_(std::move(settings)) {}

ServiceClients::~ServiceClients() {
    engine_.reset();
    close(engineConnection_);
    close(downloaderConnection_);
}

bool ServiceClients::isConnected(Service service) const {
    const auto& connection = service == Service::engine ? engineConnection_ : downloaderConnection_;
    return connection && connection->isValid();
}

std::shared_ptr<ipc::ServiceConnection> ServiceClients::connect(
    Service service, const std::shared_ptr<ipc::ServiceConnection>& previous) {
    close(previous);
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
    return service == Service::engine ? callEngine(method, payload) : callDownloader(method);
}

Answer ServiceClients::callEngine(const std::string& method, const std::vector<std::uint8_t>& payload) {
    const bool settingsCall = method == settingsMethod;
    if (!isConnected(Service::engine)) {
        // Read before the connection is made, so that unreadable settings send nothing.
        std::optional<SourceSettings> kept;
        if (!settingsCall) kept = settings_.load();
        engine_.reset();
        engineConnection_ = connect(Service::engine, engineConnection_);
        engine_ = std::make_unique<EngineXPCProxy>(engineConnection_);
        if (kept) {
            const std::string saved = json::encodeText(*kept);
            auto greeted =
                engine_->callAndWait(settingsMethod, std::vector<std::uint8_t>(saved.begin(), saved.end()));
            // Settings refused would leave the engine on the defaults, which index another home than the
            // user's: the command goes no further. The engine keeps settings that wait for its model, so
            // that failure is the command's own call's to report.
            if (greeted.error && *greeted.error != ModelAssetError::missing().what()) {
                return Answer{std::nullopt, "Couldn't put the settings kept in " + settings_.path().string() +
                                                " in force: " + *greeted.error};
            }
        }
    }
    auto reply = engine_->callAndWait(method, payload);
    if (reply.error) return Answer{std::nullopt, std::move(reply.error)};
    if (settingsCall) settings_.save(json::decodeText<SourceSettings>(text(payload)));
    return Answer{text(reply.data.value_or(std::vector<std::uint8_t>{})), std::nullopt};
}

Answer ServiceClients::callDownloader(const std::string& method) {
    if (!isConnected(Service::downloader)) {
        downloaderConnection_ = connect(Service::downloader, downloaderConnection_);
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
