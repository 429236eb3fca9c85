#pragma once

#include <memory>

#include "engine/EngineHost.h"
#include "platform/ipc/ServiceListener.h"

namespace nimbret {

// The engine service's one listener delegate: it accepts every connection that the listener lets through
// (only the user's own processes get that far), exports a new EngineService on each, and makes the first end
// of any connection end the process with exit status 0, whatever work is still running.
class ListenerDelegate final : public ipc::ListenerDelegate {
  public:
    // Every connection's service routes its calls through `host`.
    explicit ListenerDelegate(std::shared_ptr<EngineHost> host);

    bool shouldAcceptNewConnection(ipc::Connection& connection) override;

  private:
    const std::shared_ptr<EngineHost> host_;
};

}  // namespace nimbret
