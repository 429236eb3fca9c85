// The download service's sandbox, entered as the service enters it, with a model installer of the test's
// loopback catalogue behind it in place of the build's catalogue: what the sandbox keeps from the service,
// and that an installation still runs inside it.
//
// Usage: downloader_sandbox_probe CATALOGUE DESCRIPTOR READ WRITE
//   CATALOGUE  the catalogue's models folder (http://127.0.0.1:<port>/models/)
//   DESCRIPTOR a descriptor file of a model of that catalogue, read before the sandbox
//   READ       a file to read once sandboxed
//   WRITE      a file to create once sandboxed
// The service's folders come from XDG_DATA_HOME and XDG_RUNTIME_DIR. Prints "read: " and "write: ", each
// followed by "done" or the error's text, "capabilities: " and "none" or the ones still held in hexadecimal,
// then "install: " and the installation's last status as JSON, and
// exits with status 0; 77 when the kernel lacks the Landlock ABI of the service's rules or seccomp; 1 when
// it fails before the sandbox.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretDownloader/DownloaderSandbox.h"
#include "downloads/ModelInstaller.h"
#include "platform/json/Json.h"
#include "support/CapabilitySets.h"

namespace {

constexpr int kUnsupported = 77;

// "done", or the text of the error with which opening `path` failed.
std::string attempt(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "done";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbret;
    if (argc != 5) {
        std::fprintf(stderr, "usage: downloader_sandbox_probe CATALOGUE DESCRIPTOR READ WRITE\n");
        return 1;
    }
    sandbox::SandboxOutcome outcome;
    std::shared_ptr<ModelInstaller> installer;
    try {
        installer = std::make_shared<ModelInstaller>(
            ModelDescriptor::read(argv[2]), ModelAssets::root(),
            ModelInstaller::Options{.cataloguePrefix = argv[1], .allowsLoopbackHTTP = true});
        outcome = sandbox::enterSandbox(downloaderSandboxRules(downloaderFolders()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    if (!outcome.landlock.applied || outcome.sockets != sandbox::FilterOutcome::applied) return kUnsupported;

    std::printf("read: %s\n", attempt(argv[3], O_RDONLY).c_str());
    std::printf("write: %s\n", attempt(argv[4], O_WRONLY | O_CREAT).c_str());
    if (const auto held = testsupport::heldCapabilities())
        std::printf("capabilities: %llx\n", static_cast<unsigned long long>(held));
    else
        std::printf("capabilities: none\n");
    installer->start(/*retry=*/false);
    // The installer's own time limits end every transfer; this bound only keeps a fault from hanging the
    // test.
    using Phase = ModelDownloadStatus::Phase;
    for (int tries = 0; tries < 6000; ++tries) {
        const Phase phase = installer->status().phase;
        if (phase == Phase::ready || phase == Phase::failed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("install: %s\n", json::encodeText(installer->status()).c_str());
    return 0;
}
