#pragma once

#include <memory>

#include "NimbretCore/engine/EngineXPC.h"
#include "platform/ipc/ExportedObject.h"

namespace nimbret {

// The object a service connection exports to offer EngineXPC: each incoming call becomes a call of
// `service.call` with the call's method name and payload, and the reply it is given answers the call. A reply
// that `service` drops without calling it answers with the connection's no-reply error, so the caller never
// waits forever; a reply called twice answers only once.
class EngineXPCExport : public ipc::ExportedObject {
  public:
    explicit EngineXPCExport(std::shared_ptr<EngineXPC> service);

    void receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) override;

  private:
    std::shared_ptr<EngineXPC> service_;
};

}  // namespace nimbret
