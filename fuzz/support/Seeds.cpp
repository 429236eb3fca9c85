/*
 * Writes seed files into a folder and hooks that into libFuzzer's start-up: with the flag present,
 * the harness's writeSeeds runs and the process ends before any fuzzing, otherwise start-up
 * continues.
 */
#include "fuzz/support/Seeds.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace nimbret::fuzz {

Seeds::Seeds(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

void Seeds::add(const std::string& name, std::string_view bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also reports a file that could not be opened, because a failed open leaves the stream in its
    // failed state.
    if (!out) throw std::runtime_error("cannot write the seed " + file(name).string());
}

void Seeds::add(const std::string& name, std::span<const std::uint8_t> bytes) const {
    add(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace nimbret::fuzz

// libFuzzer calls this before it reads its own flags: `--write-seeds=<folder>` writes the seeds and stops.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    constexpr std::string_view flag = "--write-seeds=";
    for (int i = 1; i < *argc; ++i) {
        const std::string_view argument = (*argv)[i];
        if (!argument.starts_with(flag)) continue;
        try {
            nimbret::fuzz::writeSeeds(nimbret::fuzz::Seeds(std::string(argument.substr(flag.size()))));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "writing the seeds failed: %s\n", error.what());
            std::exit(1);
        }
        // The first matching argument decides, since both outcomes end the process: status 0 here,
        // 1 after an exception.
        std::exit(0);
    }
    return 0;
}
