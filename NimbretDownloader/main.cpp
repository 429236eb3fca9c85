// The model download service: the only process of the system that uses the network, sandboxed to its
// container and the system files it needs. It serves the ModelDownloadXPC methods on its service socket until
// a connection ends, which ends the process.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretDownloader/DownloadListener.h"
#include "NimbretDownloader/DownloaderSandbox.h"
#include "platform/ipc/ServiceListener.h"
#include "platform/log/Log.h"
#include "platform/system/ProgramInformation.h"

namespace {

// Both live until the process ends.
std::unique_ptr<nimbret::DownloadListener> downloadListener;
std::unique_ptr<nimbret::ipc::ServiceListener> serviceListener;

constexpr std::string_view usage =
    "Usage: NimbretDownloader [--help | --version]\n"
    "\n"
    "The model download service: it fetches, verifies and installs the on-device model, answering on its\n"
    "service socket until a connection ends. Clients start it on demand (nimbretctl model ... does), or\n"
    "systemd does from nimbret-downloader.socket; run without arguments, it serves.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbret;
    if (auto answered = answerInformationRequest(argc, argv, "NimbretDownloader", usage)) return *answered;
    // Started by a client, the service writes its log to that client's standard error, whose reader may be
    // gone: a write there fails rather than ending the service.
    ::signal(SIGPIPE, SIG_IGN);
    downloadListener = std::make_unique<DownloadListener>();
    try {
        const DownloaderFolders folders = downloaderFolders();
        // The log file, when there is one, is opened now: its folder may be out of reach afterwards.
        log::flush();
        serviceListener = ipc::ServiceListener::service(ModelAssets::downloaderID());
        // Before the first connection and before any other thread, which the restriction would not bind.
        sandbox::enterSandbox(downloaderSandboxRules(folders));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    serviceListener->setDelegate(downloadListener.get());
    serviceListener->resume();
    ipc::serveForever();
}
