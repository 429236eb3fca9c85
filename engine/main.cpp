// The engine service: it indexes the user's files, notes and messages and answers the app's calls on its
// service socket, sandboxed to the folders it needs and off the network. The engine itself is loaded by the
// first call that needs it. The process ends with exit status 0 when any connection ends, and on SIGTERM
// after its engine has stopped its background work.

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "NimbretCore/engine/EngineXPC.h"
#include "engine/EngineHost.h"
#include "engine/EngineLoader.h"
#include "engine/EngineSandbox.h"
#include "engine/ListenerDelegate.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/files/FileSystem.h"
#include "platform/ipc/ServiceListener.h"
#include "platform/log/Log.h"
#include "platform/system/HeapMemory.h"
#include "platform/system/LibraryThreads.h"
#include "platform/system/ProgramInformation.h"

namespace {

// All three live until the process ends.
std::shared_ptr<nimbret::EngineHost> engineHost;
std::unique_ptr<nimbret::ListenerDelegate> listenerDelegate;
std::unique_ptr<nimbret::ipc::ServiceListener> serviceListener;

}  // namespace

namespace {

constexpr std::string_view usage =
    "Usage: NimbretEngine [--help | --version]\n"
    "\n"
    "The engine service: it indexes the user's files, notes and messages and answers on its service socket,\n"
    "until a connection ends or SIGTERM comes. Clients start it on demand (nimbretctl does), or systemd "
    "does\n"
    "from nimbret-engine.socket; run without arguments, it serves.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbret;
    if (auto answered = answerInformationRequest(argc, argv, "NimbretEngine", usage)) return *answered;
    // OpenBLAS's pool waits for the sandbox, which must come before any other thread.
    runWithPassiveWaits(argv, BlasThreads::deferred);
    keepHeapThresholds();

    // Every thread inherits this mask, so SIGTERM reaches only the wait at the end of main.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    // Started by a client, the engine writes its log to that client's standard error, whose reader may be
    // gone: a write there fails rather than ending the engine.
    ::signal(SIGPIPE, SIG_IGN);

    try {
        const EngineFolders folders = engineFolders();
        // The container must exist before the sandbox, which leaves out what doesn't; SQLite's temporary
        // files go inside it, since no other folder stays writable.
        files::system().createPrivateFolder(folders.container / "tmp");
        ::setenv("SQLITE_TMPDIR", (folders.container / "tmp").c_str(), 1);
        // The log file, when there is one, is opened now: its folder may be out of reach afterwards.
        log::flush();
        serviceListener = ipc::ServiceListener::service(engineServiceID());
        sandbox::enterSandbox(engineSandboxRules(folders));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // OpenBLAS starts its pool here, inside the sandbox and from this thread of the normal class, whose
    // restrictions and priority the threads it starts share; each pass then sets the count it computes on.
    setBlasThreads(ThreadBudget::process().threads());
    engineHost = std::make_shared<EngineHost>(
        [loader = EngineLoader::service()](const SourceSettings& settings) { return loader.load(settings); });
    listenerDelegate = std::make_unique<ListenerDelegate>(engineHost);
    serviceListener->setDelegate(listenerDelegate.get());
    serviceListener->resume();

    int signal = 0;
    while (sigwait(&terminate, &signal) != 0) {
    }
    engineHost->shutdown();
    log::flush();
    ::_exit(0);
}
