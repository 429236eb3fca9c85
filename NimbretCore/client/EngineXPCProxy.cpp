/*
 * Forwards engine calls to the connection unchanged, and call splits the answer into the data and
 * error arguments of its reply.
 */
#include "NimbretCore/client/EngineXPCProxy.h"

#include <utility>

namespace nimbret {

EngineXPCProxy::EngineXPCProxy(std::shared_ptr<ipc::Connection> connection)
    : connection_(std::move(connection)) {}

void EngineXPCProxy::call(std::string method, std::vector<std::uint8_t> payload, Reply reply) {
    // The callback owns the reply and does not capture this proxy.
    connection_->call(std::move(method), std::move(payload), [reply = std::move(reply)](ipc::Reply answer) {
        reply(std::move(answer.data), std::move(answer.error));
    });
}

ipc::Reply EngineXPCProxy::callAndWait(std::string method, std::vector<std::uint8_t> payload) {
    return connection_->callAndWait(std::move(method), std::move(payload));
}

}  // namespace nimbret
