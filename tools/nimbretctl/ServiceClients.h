#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbretCore/client/EngineXPCProxy.h"
#include "NimbretCore/client/ModelDownloadXPCProxy.h"
#include "platform/ipc/Connection.h"
#include "tools/nimbretctl/CommandLine.h"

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
};

// The command line's connections to the engine and the download service, each opened on its first call
// (starting the service from `serviceFolder` when it doesn't run) and kept for the following calls, as the
// app keeps its connection: the engine ends when its connection does. A connection that has ended is opened
// again on the next call, which starts a fresh service.
class ServiceClients : public ServiceCaller {
  public:
    explicit ServiceClients(std::filesystem::path serviceFolder);

    Answer call(Service service, const std::string& method,
                const std::vector<std::uint8_t>& payload) override;

  private:
    std::shared_ptr<ipc::Connection> connect(Service service);

    std::filesystem::path serviceFolder_;
    std::shared_ptr<ipc::Connection> engineConnection_;
    std::unique_ptr<EngineXPCProxy> engine_;
    std::shared_ptr<ipc::Connection> downloaderConnection_;
};

}  // namespace nimbret::ctl
