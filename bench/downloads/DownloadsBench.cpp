// Model install throughput against `curl -o`.
//
// Writes a model of random files (by default 1024 MB in three files like the real model's: a large weights
// file, a tokenizer and a small configuration; --megabytes=N to change the total), serves them from the
// local test server on 127.0.0.1, run in a child process of its own, and, for each of --rounds=N rounds
// (default 3), one after the other, curl first in odd rounds and the install first in even ones:
// - fetches the files with one `curl -s -o` run (one connection for all files), timed around the
//   process;
// - installs them with ModelInstaller into a fresh models root (transfer, size and SHA-256 checks, the
//   rename into place; digests computed while receiving), timed from start to ready.
// Prints each round with its wall and CPU seconds (CPU, the side's own, tells how much of a loaded
// machine's time each needs), the best of each side in MB/s (10^6 bytes), and our speed as a share of
// curl's.

#include <sys/resource.h>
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

// CPU seconds (user and system) used so far by this process and by its waited-for children (curl runs)
// together; the test server, a child that runs until the end, counts on neither side.
double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    }
    return total;
}

// Wall and CPU seconds of one side's run; negative wall seconds when it failed.
struct Timing {
    double wall = -1;
    double cpu = 0;
};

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

// Serves `files` (URL path, file) from the test server in a child process of its own, so that the server's
// threads share neither the CPU time nor the scheduling of the side it serves; returns the server's port and
// the child, which ends when `stop` (the returned pipe's writing end) is closed.
struct ServerProcess {
    std::uint16_t port = 0;
    pid_t child = -1;
    int stop = -1;
};

ServerProcess startServer(const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
    int portPipe[2];
    int stopPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(portPipe[0]);
        ::close(stopPipe[1]);
        {
            testsupport::LoopbackHttpServer server(std::chrono::seconds(3600));
            for (const auto& [path, file] : files) server.serveFile(path, file);
            const std::uint16_t port = server.port();
            if (::write(portPipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
            char ignored;
            while (::read(stopPipe[0], &ignored, 1) > 0) {
            }
        }
        std::_Exit(0);
    }
    ::close(portPipe[1]);
    ::close(stopPipe[0]);
    ServerProcess server{0, child, stopPipe[1]};
    if (child < 0 || ::read(portPipe[0], &server.port, sizeof server.port) != sizeof server.port)
        server.port = 0;
    ::close(portPipe[0]);
    return server;
}

void stopServer(const ServerProcess& server) {
    ::close(server.stop);
    if (server.child > 0) ::waitpid(server.child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    const testsupport::TemporaryFolder temporary;
    const auto& work = temporary.path();
    std::filesystem::create_directories(work / "served");
    const std::string id = "bench-model";

    const std::int64_t total = options.megabytes * 1'000'000;
    const std::vector<std::pair<std::string, std::int64_t>> layout = {
        {"config.json", 4096},
        {"tokenizer.json", total / 16},
        {"model.safetensors", total - total / 16 - 4096}};
    std::vector<ModelDescriptor::File> entries;
    std::vector<std::pair<std::string, std::filesystem::path>> served;
    std::uint64_t seed = 1;
    for (const auto& [name, size] : layout) {
        const auto file = work / "served" / name;
        writeRandomFile(file, size, seed++);
        served.emplace_back("/models/" + id + "/" + name, file);
        entries.push_back({name, size, ModelAssets::checksum(file)});
    }
    const auto server = startServer(served);
    if (server.port == 0) {
        std::fprintf(stderr, "the test server did not start\n");
        stopServer(server);
        return 1;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string prefix = origin + "/models/";
    const ModelDescriptor descriptor{id, *URL::parse(prefix + id + "/"), entries};
    std::vector<std::string> urls;
    for (const auto& [path, file] : served) urls.push_back(origin + path);
    std::printf("model: %zu files, %.1f MB, served from 127.0.0.1:%u\n", layout.size(), total / 1e6,
                server.port);

    const auto timeCurl = [&](int round) {
        const auto folder = work / ("curl-" + std::to_string(round));
        std::filesystem::create_directories(folder);
        Timing timing;
        const double cpu = cpuSeconds();
        const auto begin = Clock::now();
        if (!runCurl(urls, folder)) {
            std::fprintf(stderr, "curl failed\n");
            return timing;
        }
        timing.wall = seconds(Clock::now() - begin);
        timing.cpu = cpuSeconds() - cpu;
        std::filesystem::remove_all(folder);
        return timing;
    };
    const auto timeInstall = [&](int round) {
        const auto root = work / ("root-" + std::to_string(round));
        auto installer = std::make_shared<ModelInstaller>(
            descriptor, root, ModelInstaller::Options{prefix, /*allowsLoopbackHTTP=*/true});
        Timing timing;
        const double cpu = cpuSeconds();
        const auto begin = Clock::now();
        installer->start(false);
        while (true) {
            auto phase = installer->status().phase;
            if (phase == ModelDownloadStatus::Phase::ready || phase == ModelDownloadStatus::Phase::failed)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double wall = seconds(Clock::now() - begin);
        const double used = cpuSeconds() - cpu;
        const auto status = installer->status();
        if (status.phase != ModelDownloadStatus::Phase::ready) {
            std::fprintf(stderr, "install failed: %s\n", status.error.value_or("").c_str());
            return timing;
        }
        timing = {wall, used};
        std::filesystem::remove_all(root);
        return timing;
    };

    double bestOurs = 0;
    double bestCurl = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        // The side that runs second finds the page cache holding the first one's freshly written (and
        // freed) pages, so the order alternates from round to round.
        const bool curlFirst = round % 2 == 1;
        Timing theirs;
        Timing ours;
        if (curlFirst) {
            theirs = timeCurl(round);
            if (theirs.wall >= 0) ours = timeInstall(round);
        } else {
            ours = timeInstall(round);
            if (ours.wall >= 0) theirs = timeCurl(round);
        }
        if (theirs.wall < 0 || ours.wall < 0) {
            stopServer(server);
            return 1;
        }

        const double oursRate = total / ours.wall / 1e6;
        const double curlRate = total / theirs.wall / 1e6;
        bestOurs = std::max(bestOurs, oursRate);
        bestCurl = std::max(bestCurl, curlRate);
        std::printf(
            "round %d (%s first): install %.0f MB/s (%.3f s, CPU %.3f s)   curl -o %.0f MB/s (%.3f s, "
            "CPU %.3f s)\n",
            round, curlFirst ? "curl" : "install", oursRate, ours.wall, ours.cpu, curlRate, theirs.wall,
            theirs.cpu);
    }
    std::printf("best: install %.0f MB/s, curl -o %.0f MB/s, ratio %.1f %% of curl\n", bestOurs, bestCurl,
                100.0 * bestOurs / bestCurl);
    stopServer(server);
    return 0;
}
