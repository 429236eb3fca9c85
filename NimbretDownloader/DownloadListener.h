#pragma once

#include <memory>

#include "NimbretDownloader/DownloadService.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/ServiceListener.h"

namespace nimbret {

// The download service's listener delegate. It owns the one DownloadService (and through it the one
// ModelInstaller) that every connection shares; nothing is created per connection.
class DownloadListener final : public ipc::ListenerDelegate {
  public:
    // Reads the model descriptor from the core resources (a resource that is missing, unreadable or not a
    // descriptor stops the process with a fatal error; the descriptor is validated before each installation,
    // not here), computes the models root and creates the installer and the service.
    DownloadListener();

    // Exports the shared service on the connection, makes its end end the process with exit status 0 (also
    // while an installation runs) and resumes it.
    bool shouldAcceptNewConnection(ipc::Connection& connection) override;

  private:
    std::shared_ptr<DownloadService> service_;
    std::shared_ptr<ipc::ExportedObject> exported_;
};

}  // namespace nimbret
