#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbretCore/client/EngineXPCProxy.h"
#include "NimbretCore/client/ModelDownloadXPCProxy.h"
#include "platform/ipc/ServiceConnection.h"
#include "tools/nimbretctl/CommandLine.h"
#include "tools/nimbretctl/SettingsFile.h"

namespace nimbret::ctl {

// A service's answer to one call: the reply's text, or the error text of the service or of the connection.
struct Answer {
    std::optional<std::string> data;
    std::optional<std::string> error;

    bool operator==(const Answer&) const = default;
};

// Calls the services' methods and waits for their answers. Not safe for concurrent use.
class ServiceCaller {
  public:
    virtual ~ServiceCaller() = default;
    // Throws ipc::IpcError when the service can't be reached or started; every other failure is an Answer
    // with an error.
    virtual Answer call(Service service, const std::string& method,
                        const std::vector<std::uint8_t>& payload) = 0;
    // Whether a connection to `service` is open, so that the next call reaches the service that answered
    // the last one rather than a fresh one.
    virtual bool isConnected(Service service) const = 0;
};

// The command line's connections to the engine and the download service, each opened on its first call
// (starting the service from `serviceFolder` when it doesn't run) and kept for the following calls, as the
// app keeps its connection: the engine ends when its connection does. A connection that has ended is opened
// again on the next call, which starts a fresh service once the one it had started has ended.
//
// As the app does, the command line keeps the user's source settings: a successful "settings" call saves
// its settings in `settings`, and every new engine connection begins with a "settings" call of the saved
// ones (unless its first call is a "settings" call itself), since the engine starts from the defaults.
// Settings that can't be read stop the call before anything is sent: call throws SettingsFileError. Saved
// settings that the engine refuses stop it too, with the engine's error; only the engine's still missing
// model lets the call go on (the engine keeps the settings for its load), so the call reports it.
class ServiceClients : public ServiceCaller {
  public:
    ServiceClients(std::filesystem::path serviceFolder, SettingsFile settings);
    // Ends the connections and waits for the services they started to end.
    ~ServiceClients() override;
    ServiceClients(const ServiceClients&) = delete;
    ServiceClients& operator=(const ServiceClients&) = delete;

    Answer call(Service service, const std::string& method,
                const std::vector<std::uint8_t>& payload) override;
    bool isConnected(Service service) const override;

  private:
    Answer callEngine(const std::string& method, const std::vector<std::uint8_t>& payload);
    Answer callDownloader(const std::string& method);
    // A new connection to `service`, once the service that `previous` started (if any) has ended.
    std::shared_ptr<ipc::ServiceConnection> connect(Service service,
                                                    const std::shared_ptr<ipc::ServiceConnection>& previous);

    std::filesystem::path serviceFolder_;
    SettingsFile settings_;
    std::shared_ptr<ipc::ServiceConnection> engineConnection_;
    std::unique_ptr<EngineXPCProxy> engine_;
    std::shared_ptr<ipc::ServiceConnection> downloaderConnection_;
};

}  // namespace nimbret::ctl
