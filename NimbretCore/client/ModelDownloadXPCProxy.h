#pragma once

#include <functional>
#include <memory>
#include <string>

#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "platform/ipc/Connection.h"

namespace nimbret {

// The client side of ModelDownloadXPC over `connection`. A call that comes back without data (the service
// ended, refused or dropped it) does not reach its reply: `errorHandler` gets the error text instead, so
// every call ends in exactly one of the two. Both run on the connection's thread (or on the caller's when the
// connection has ended already). The connection must be resumed for replies to arrive. Safe for concurrent
// use.
class ModelDownloadXPCProxy : public ModelDownloadXPC {
  public:
    ModelDownloadXPCProxy(std::shared_ptr<ipc::Connection> connection,
                          std::function<void(const std::string& error)> errorHandler);

    void statusWithReply(Reply reply) override;
    void startWithReply(Reply reply) override;
    void retryWithReply(Reply reply) override;

  private:
    void send(std::string_view method, Reply reply);

    std::shared_ptr<ipc::Connection> connection_;
    std::function<void(const std::string&)> errorHandler_;
};

}  // namespace nimbret
