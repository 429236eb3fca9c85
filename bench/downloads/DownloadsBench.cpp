// Model install throughput against `curl -o`.
//
// Writes a model of random files (by default 1024 MB in three files like the real model's: a large weights
// file, a tokenizer and a small configuration; --megabytes=N to change the total), serves them from the
// local test server on 127.0.0.1 and, for each of --rounds=N rounds (default 3), one after the other:
// - fetches the files with one `curl -s -o` run (one connection for all files), timed around the
//   process;
// - installs them with ModelInstaller into a fresh models root (transfer, size and SHA-256 checks, the
//   rename into place; digests computed while receiving), timed from start to ready.
// Prints each round and the best of each side in MB/s (10^6 bytes), and our speed as a share of curl's.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "downloads/ModelInstaller.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

struct Options {
    std::int64_t megabytes = 1024;
    int rounds = 3;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--megabytes=", 0) == 0) options.megabytes = std::stoll(argument.substr(12));
        if (argument.rfind("--rounds=", 0) == 0) options.rounds = std::stoi(argument.substr(9));
    }
    return options;
}

void writeRandomFile(const std::filesystem::path& file, std::int64_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream stream(file, std::ios::binary);
    while (size > 0) {
        for (auto& word : block) word = random();
        auto bytes = std::min<std::int64_t>(size, std::int64_t(block.size() * sizeof(std::uint64_t)));
        stream.write(reinterpret_cast<const char*>(block.data()), bytes);
        size -= bytes;
    }
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Runs curl once for all files, each into `folder`; returns false when curl failed.
bool runCurl(const std::vector<std::string>& urls, const std::filesystem::path& folder) {
    std::vector<std::string> arguments{"curl", "-s", "-f"};
    for (const auto& url : urls) {
        arguments.push_back(url);
        arguments.push_back("-o");
        arguments.push_back((folder / url.substr(url.rfind('/') + 1)).string());
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::execvp("curl", argv.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    const testsupport::TemporaryFolder temporary;
    const auto& work = temporary.path();
    std::filesystem::create_directories(work / "served");
    testsupport::LoopbackHttpServer server(std::chrono::seconds(3600));
    const std::string id = "bench-model";
    const std::string prefix = server.url("/models/");

    const std::int64_t total = options.megabytes * 1'000'000;
    const std::vector<std::pair<std::string, std::int64_t>> layout = {
        {"config.json", 4096},
        {"tokenizer.json", total / 16},
        {"model.safetensors", total - total / 16 - 4096}};
    ModelDescriptor descriptor{id, *URL::parse(prefix + id + "/"), {}};
    std::vector<std::string> urls;
    std::uint64_t seed = 1;
    for (const auto& [name, size] : layout) {
        const auto file = work / "served" / name;
        writeRandomFile(file, size, seed++);
        server.serveFile("/models/" + id + "/" + name, file);
        descriptor.files.push_back({name, size, ModelAssets::checksum(file)});
        urls.push_back(server.url("/models/" + id + "/" + name));
    }
    std::printf("model: %zu files, %.1f MB, served from 127.0.0.1:%u\n", layout.size(), total / 1e6,
                server.port());

    double bestOurs = 0;
    double bestCurl = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        const auto folder = work / ("curl-" + std::to_string(round));
        std::filesystem::create_directories(folder);
        auto begin = Clock::now();
        if (!runCurl(urls, folder)) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        const double theirs = seconds(Clock::now() - begin);
        std::filesystem::remove_all(folder);

        const auto root = work / ("root-" + std::to_string(round));
        auto installer = std::make_shared<ModelInstaller>(
            descriptor, root, ModelInstaller::Options{prefix, /*allowsLoopbackHTTP=*/true});
        begin = Clock::now();
        installer->start(false);
        while (true) {
            auto phase = installer->status().phase;
            if (phase == ModelDownloadStatus::Phase::ready || phase == ModelDownloadStatus::Phase::failed)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double ours = seconds(Clock::now() - begin);
        const auto status = installer->status();
        if (status.phase != ModelDownloadStatus::Phase::ready) {
            std::fprintf(stderr, "install failed: %s\n", status.error.value_or("").c_str());
            return 1;
        }
        std::filesystem::remove_all(root);

        const double oursRate = total / ours / 1e6;
        const double curlRate = total / theirs / 1e6;
        bestOurs = std::max(bestOurs, oursRate);
        bestCurl = std::max(bestCurl, curlRate);
        std::printf("round %d: install %.0f MB/s (%.3f s)   curl -o %.0f MB/s (%.3f s)\n", round, oursRate,
                    ours, curlRate, theirs);
    }
    std::printf("best: install %.0f MB/s, curl -o %.0f MB/s, ratio %.1f %% of curl\n", bestOurs, bestCurl,
                100.0 * bestOurs / bestCurl);
    return 0;
}
