#pragma once

#include <memory>

#include "NimbretCore/engine/EngineXPC.h"
#include "engine/EngineHost.h"
#include "platform/ipc/ExportedObject.h"

namespace nimbret {

// The object each connection of the engine service exports: it only tells the names of the EngineMethods from
// every other name and starts one job per known call, which the engine host routes. It keeps nothing between
// calls. Safe for concurrent use.
class EngineService final : public EngineXPC, public ipc::ExportedObject {
  public:
    explicit EngineService(std::shared_ptr<EngineHost> host);

    // A name that is not exactly a method's (case-sensitive, nothing trimmed) is answered at once, on
    // the calling thread, with no data and the unknown-method error naming it as received; the payload
    // is not looked at. A known one is handed to a new job, with the caller's priority, that routes it and
    // answers once: with the data on success, or with no data and the error's what() on failure. The call
    // itself returns at once.
    void call(std::string method, std::vector<std::uint8_t> payload, Reply reply) override;

    // A call from the connection: `call` with the call's method name and payload, answered through `reply`.
    void receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) override;

  private:
    const std::shared_ptr<EngineHost> host_;
};

}  // namespace nimbret
