/*
 * Sets up each connection with its own service object over one shared host.
 */
#include "engine/ListenerDelegate.h"

#include <utility>

#include "engine/EngineService.h"

namespace nimbret {

ListenerDelegate::ListenerDelegate(std::shared_ptr<EngineHost> host) : host_(std::move(host)) {}

bool ListenerDelegate::shouldAcceptNewConnection(ipc::Connection& connection) {
    connection.setExportedObject(std::make_shared<EngineService>(host_));
    connection.setInvalidationHandler(ipc::endServiceProcess);
    // Comes last, so the exported object and handler are in place before the connection resumes.
    connection.resume();
    return true;
}

}  // namespace nimbret
