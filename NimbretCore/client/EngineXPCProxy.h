#pragma once

#include <memory>

#include "NimbretCore/engine/EngineXPC.h"
#include "platform/ipc/Connection.h"

namespace nimbret {

// The client side of EngineXPC: calls go over `connection` to the engine service, and each reply comes back
// through the call's reply, on the connection's thread (or on the caller's when the connection has ended
// already). The connection must be resumed for replies to arrive. Safe for concurrent use.
class EngineXPCProxy : public EngineXPC {
  public:
    explicit EngineXPCProxy(std::shared_ptr<ipc::Connection> connection);

    void call(std::string method, std::vector<std::uint8_t> payload, Reply reply) override;

    // The same call, waiting for its answer. Requires: not called on the connection's own thread.
    ipc::Reply callAndWait(std::string method, std::vector<std::uint8_t> payload);

  private:
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace nimbret
