#include "engine/ListenerDelegate.h"

#include <utility>

#include "NimbretCore/engine/EngineXPCExport.h"
#include "engine/EngineService.h"

namespace nimbret {

ListenerDelegate::ListenerDelegate(std::shared_ptr<CallRouting> routing) : routing_(std::move(routing)) {}

bool ListenerDelegate::shouldAcceptNewConnection(ipc::Connection& connection) {
    connection.setExportedObject(
        std::make_shared<EngineXPCExport>(std::make_shared<EngineService>(routing_)));
    connection.setInvalidationHandler(ipc::endServiceProcess);
    connection.resume();
    return true;
}

}  // namespace nimbret
