// nimbret-demo-catalogue: serves a model folder as a model catalogue on 127.0.0.1, as the demonstration's
// download service fetches it: the files a descriptor names, at the paths of its base address, with byte
// ranges for resumed transfers. Nothing else is served. Runs until SIGTERM or SIGINT, or at the latest
// `--lifetime` seconds (default 1800).
//
//   nimbret-demo-catalogue --descriptor <file> --model <folder> [--lifetime <seconds>]

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "NimbretCore/embedding/ModelDescriptor.h"
#include "support/LoopbackHttpServer.h"

namespace {

struct Address {
    std::uint16_t port;
    std::string path;  // of the base address, from its first "/"
};

// The port and path of an address "http://127.0.0.1:<port>/...".
Address loopbackAddress(const std::string& text) {
    const std::string start = "http://127.0.0.1:";
    if (text.rfind(start, 0) != 0)
        throw std::invalid_argument("the catalogue address " + text + " is not " + start + "…");
    const auto slash = text.find('/', start.size());
    const std::string digits = text.substr(start.size(), slash - start.size());
    if (slash == std::string::npos || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) == 0 ||
        std::stoul(digits) > 65535) {
        throw std::invalid_argument("the catalogue address " + text + " has no port");
    }
    return {static_cast<std::uint16_t>(std::stoul(digits)), text.substr(slash)};
}

}  // namespace

int main(int argc, char** argv) {
    std::string descriptorFile, modelFolder;
    long lifetime = 1800;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--descriptor") == 0) {
            descriptorFile = argv[i + 1];
        } else if (std::strcmp(argv[i], "--model") == 0) {
            modelFolder = argv[i + 1];
        } else if (std::strcmp(argv[i], "--lifetime") == 0) {
            lifetime = std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    if (descriptorFile.empty() || modelFolder.empty() || lifetime <= 0 || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: nimbret-demo-catalogue --descriptor <file> --model <folder> [--lifetime <s>]\n");
        return 2;
    }

    // The signals are waited for below, not delivered.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    try {
        const auto descriptor = nimbret::ModelDescriptor::read(descriptorFile);
        descriptor.validate(nimbret::ModelDescriptor::cataloguePrefix());
        const Address address = loopbackAddress(descriptor.baseURL.absoluteString());
        nimbret::testsupport::LoopbackHttpServer server(std::chrono::seconds(lifetime), address.port);
        for (const auto& file : descriptor.files) {
            const auto path = std::filesystem::path(modelFolder) / file.name;
            if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("missing " + path.string());
            server.serveFile(address.path + file.name, path);
        }
        std::printf("nimbret-demo-catalogue: serving %zu files at %s\n", descriptor.files.size(),
                    descriptor.baseURL.absoluteString().c_str());
        std::fflush(stdout);
        timespec wait{lifetime, 0};
        sigtimedwait(&stops, nullptr, &wait);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nimbret-demo-catalogue: %s\n", error.what());
        return 1;
    }
}
