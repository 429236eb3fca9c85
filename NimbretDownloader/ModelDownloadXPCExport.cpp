/*
 * Turns the method name of an incoming call into a call on the service object, whose reply travels
 * back through the connection's handle.
 */
#include "NimbretDownloader/ModelDownloadXPCExport.h"

#include <utility>

namespace nimbret {

ModelDownloadXPCExport::ModelDownloadXPCExport(std::shared_ptr<ModelDownloadXPC> service)
    : service_(std::move(service)) {}

void ModelDownloadXPCExport::receive(std::string method, ipc::Bytes, ipc::ReplyHandle reply) {
    // The lambda holds its own copy of the handle, so the last branch can still fail the call
    // through `reply`.
    ModelDownloadXPC::Reply answer = [reply](std::vector<std::uint8_t> data) mutable {
        reply.succeed(std::move(data));
    };
    if (method == ModelDownloadXPC::statusMethod) {
        service_->statusWithReply(std::move(answer));
    } else if (method == ModelDownloadXPC::startMethod) {
        service_->startWithReply(std::move(answer));
    } else if (method == ModelDownloadXPC::retryMethod) {
        service_->retryWithReply(std::move(answer));
    } else {
        reply.fail("Unknown method " + method);
    }
}

}  // namespace nimbret
