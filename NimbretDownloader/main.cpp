// The model download service: the only process of the system that uses the network. It serves the
// ModelDownloadXPC methods on its service socket until a connection ends, which ends the process.

#include <cstdio>
#include <exception>
#include <memory>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretDownloader/DownloadListener.h"
#include "platform/ipc/ServiceListener.h"

namespace {

// Both live until the process ends.
std::unique_ptr<nimbret::DownloadListener> downloadListener;
std::unique_ptr<nimbret::ipc::ServiceListener> serviceListener;

}  // namespace

int main() {
    downloadListener = std::make_unique<nimbret::DownloadListener>();
    try {
        serviceListener = nimbret::ipc::ServiceListener::service(nimbret::ModelAssets::downloaderID());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    serviceListener->setDelegate(downloadListener.get());
    serviceListener->resume();
    nimbret::ipc::serveForever();
}
