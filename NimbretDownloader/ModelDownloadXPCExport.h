#pragma once

#include <memory>

#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "platform/ipc/ExportedObject.h"

namespace nimbret {

// The object a service connection exports to offer ModelDownloadXPC: a call named after one of its methods
// calls that method of `service` (the payload is not looked at) and answers with the data it replies. Any
// other name is answered at once with no data and an error naming the method. A reply that `service` drops
// without calling it answers with the connection's no-reply error.
class ModelDownloadXPCExport : public ipc::ExportedObject {
  public:
    explicit ModelDownloadXPCExport(std::shared_ptr<ModelDownloadXPC> service);

    void receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) override;

  private:
    std::shared_ptr<ModelDownloadXPC> service_;
};

}  // namespace nimbret
