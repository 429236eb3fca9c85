/*
 * Passes each incoming connection call on to the shared EngineXPC service and sends its answer
 * back through the call's reply handle.
 */
#include "NimbretCore/engine/EngineXPCExport.h"

#include <utility>

namespace nimbret {

EngineXPCExport::EngineXPCExport(std::shared_ptr<EngineXPC> service) : service_(std::move(service)) {}

void EngineXPCExport::receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) {
    service_->call(
        std::move(method), std::move(payload),
        [reply](std::optional<std::vector<std::uint8_t>> data, std::optional<std::string> error) mutable {
            // The callback holds its own copy of the handle, so the service may answer after
            // receive has returned.
            reply.send(std::move(data), std::move(error));
        });
}

}  // namespace nimbret
