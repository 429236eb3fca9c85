// nimbret-quantize --bits 4|8 <source model folder> <destination folder>
//
// Writes a quantised copy of an unquantised checkpoint folder, printing one line per tensor. The destination
// appears only once it is complete. An interrupt (Ctrl-C or SIGTERM) during the conversion stops it at the
// next tensor and removes the partial output; a second interrupt ends the process at once, still without a
// destination.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/converter/QuantizedCheckpoint.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"
#include "platform/system/ProgramInformation.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* usage = "usage: nimbret-quantize --bits 4|8 <source model folder> <destination folder>";

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
    interrupted.store(true);
    // A second interrupt takes the default action.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

struct Interrupted {};

struct Arguments {
    int bits = 0;
    fs::path source;
    fs::path destination;
};

bool parse(int argc, char** argv, Arguments& arguments) {
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::string_view bits;
        if (argument == "--bits" && i + 1 < argc) {
            bits = argv[++i];
        } else if (argument.starts_with("--bits=")) {
            bits = argument.substr(7);
        } else if (argument.starts_with("-")) {
            return false;
        } else {
            positional.push_back(argument);
            continue;
        }
        if (bits == "4") {
            arguments.bits = 4;
        } else if (bits == "8") {
            arguments.bits = 8;
        } else {
            return false;
        }
    }
    if (arguments.bits == 0 || positional.size() != 2) return false;
    arguments.source = positional[0];
    arguments.destination = positional[1];
    return true;
}

// Why the converter's combined precondition failed, in words for this command's user.
std::string preconditionReason(const Arguments& arguments) {
    if (nimbret::files::system().linkStatus(arguments.destination).exists()) {
        return "the destination " + arguments.destination.string() + " already exists";
    }
    return "the source " + arguments.source.string() + " is already quantised (it has quantization.json)";
}

}  // namespace

int main(int argc, char** argv) {
    if (auto answered =
            nimbret::answerInformationRequest(argc, argv, "nimbret-quantize", std::string(usage) + "\n"))
        return *answered;
    Arguments arguments;
    if (!parse(argc, argv, arguments)) {
        std::cerr << usage << "\n";
        return 2;
    }
    bool isFolder = false;
    try {
        isFolder = nimbret::files::system().status(arguments.source).isDirectory();
    } catch (const nimbret::files::FileError&) {
    }
    if (!isFolder) {
        std::cerr << "nimbret-quantize: the source " << arguments.source.string() << " is not a folder\n";
        return 1;
    }
    ::signal(SIGINT, onInterrupt);
    ::signal(SIGTERM, onInterrupt);

    std::size_t tensors = 0;
    try {
        nimbret::QuantizedCheckpoint::convert(
            arguments.source, arguments.destination, arguments.bits,
            [&](const std::string& name, bool quantized) {
                if (interrupted.load()) throw Interrupted{};
                std::cout << (quantized ? "quantized " : "copied    ") << name << "\n" << std::flush;
                ++tensors;
            });
    } catch (const Interrupted&) {
        std::cerr << "nimbret-quantize: interrupted; nothing was written to "
                  << arguments.destination.string() << "\n";
        return 130;
    } catch (const nimbret::EmbeddingError& failure) {
        // Every failure of the converter's own but the precondition is about the source's content.
        const std::string message = failure.what();
        if (message == "Expected new destination, original source, and 4 or 8 bits") {
            std::cerr << "nimbret-quantize: " << preconditionReason(arguments) << " (" << message << ")\n";
        } else {
            std::cerr << "nimbret-quantize: unsupported source " << arguments.source.string() << ": "
                      << message << "\n";
        }
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << "nimbret-quantize: " << failure.what() << "\n";
        return 1;
    }
    std::cout << "wrote " << arguments.destination.string() << " (" << tensors << " tensors, "
              << arguments.bits << "-bit)\n";
    return 0;
}
