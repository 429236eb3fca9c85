#include "NimbretDownloader/DownloadListener.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretDownloader/ModelDownloadXPCExport.h"
#include "platform/files/ResourceBundle.h"

namespace nimbret {

namespace {

// The service writes no log lines of its own; a fatal error says why on standard error, as a crash report
// would.
[[noreturn]] void stopWithFatalError(const std::string& reason) {
    std::fprintf(stderr, "Fatal error: %s\n", reason.c_str());
    std::abort();
}

ModelDescriptor bundledDescriptor() {
    try {
        files::coreResourceBundle();
    } catch (const std::exception& error) {
        // A missing bundle is told as such, as every process of the system tells it.
        stopWithFatalError(error.what());
    }
    try {
        return ModelDescriptor::bundled();
    } catch (const std::exception& error) {
        stopWithFatalError(std::string("the model download information can't be read: ") + error.what());
    }
}

// A catalogue on this machine (the demonstration build's) is reached over plain HTTP; the HTTP session
// allows that only in builds made with the loopback option, and only to loopback addresses. Every other
// catalogue is HTTPS.
ModelInstaller::Options installerOptions() {
    ModelInstaller::Options options;
    options.allowsLoopbackHTTP = ModelDescriptor::cataloguePrefix().starts_with("http://");
    return options;
}

}  // namespace

DownloadListener::DownloadListener() {
    auto installer =
        std::make_shared<ModelInstaller>(bundledDescriptor(), ModelAssets::root(), installerOptions());
    service_ = std::make_shared<DownloadService>(std::move(installer));
    exported_ = std::make_shared<ModelDownloadXPCExport>(service_);
}

bool DownloadListener::shouldAcceptNewConnection(ipc::Connection& connection) {
    connection.setExportedObject(exported_);
    connection.setInvalidationHandler(ipc::endServiceProcess);
    connection.resume();
    return true;
}

}  // namespace nimbret
