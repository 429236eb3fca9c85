/*
 * The three requests differ only in their method name: each goes through send with an empty
 * payload, and send's callback picks the reply or the error handler.
 */
#include "NimbretCore/client/ModelDownloadXPCProxy.h"

#include <utility>

namespace nimbret {

ModelDownloadXPCProxy::ModelDownloadXPCProxy(std::shared_ptr<ipc::Connection> connection,
                                             std::function<void(const std::string& error)> errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

void ModelDownloadXPCProxy::statusWithReply(Reply reply) {
    send(statusMethod, std::move(reply));
}

void ModelDownloadXPCProxy::startWithReply(Reply reply) {
    send(startMethod, std::move(reply));
}

void ModelDownloadXPCProxy::retryWithReply(Reply reply) {
    send(retryMethod, std::move(reply));
}

void ModelDownloadXPCProxy::send(std::string_view method, Reply reply) {
    connection_->call(std::string(method), {},
                      [reply = std::move(reply), errorHandler = errorHandler_](ipc::Reply answer) {
                          // An answer with both data and an error counts as failed and its data is
                          // dropped.
                          if (answer.data && !answer.error) {
                              reply(std::move(*answer.data));
                          } else {
                              errorHandler(answer.error.value_or("The service replied without data."));
                          }
                      });
}

}  // namespace nimbret
