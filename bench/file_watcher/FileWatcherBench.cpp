// The file watcher against inotifywait (inotify-tools) on the same folders.
//
// "setup": the file-event stream's start over a generated tree of 10,000 folders (100 folders of 99
// subfolders each, under one root), with the file scanner's folder test deciding each folder, until every
// folder is watched; against `inotifywait -r -m` on the same tree, from its start until it reports
// "Watches established.". Both run warm.
//
// "latency": from the start of a file write (open, write, close) in a watched folder until the watcher's
// handler holds the batch with the file, each write after a quiet spell longer than the stream's latency (as
// an edit after a pause); against `inotifywait -m -e close_write` on the same folder, from the start of the
// write until its line is read. The watcher waits 0.5 s on purpose before it delivers; the summary prints
// what remains beyond that and its ratio to inotifywait's latency.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NimbretCore/engine/FileWatcher.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "platform/files/FileEventStream.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int topFolders = 100;
constexpr int subfoldersEach = 99;

struct Tree {
    nimbret::testsupport::TemporaryFolder folder;
    fs::path root = folder.path() / "home";
    std::size_t folders = 0;

    Tree() {
        for (int a = 0; a < topFolders; ++a) {
            for (int b = 0; b < subfoldersEach; ++b) {
                fs::create_directories(root / ("folder" + std::to_string(a)) / ("sub" + std::to_string(b)));
            }
        }
        folders = topFolders * (subfoldersEach + 1);
    }
};

const Tree& tree() {
    static const Tree instance;
    return instance;
}

// A child process whose standard output and error come through one pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;

    explicit Child(const std::vector<std::string>& arguments) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        output = ends[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
    }

    // Reads until the output holds `text` (true) or ends (false).
    bool readUntil(const std::string& text) {
        char buffer[4096];
        for (;;) {
            if (seen.find(text) != std::string::npos) {
                seen.erase(0, seen.find(text) + text.size());
                return true;
            }
            ssize_t n = read(output, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string seen;
};

void writeFile(const fs::path& file) {
    std::ofstream(file) << "changed";
}

std::map<std::string, double> milliseconds;  // mean per run, by benchmark name
std::size_t watched = 0;

void record(benchmark::State& state, const std::string& name, Clock::duration total, int runs) {
    milliseconds[name] = std::chrono::duration<double, std::milli>(total).count() / runs;
    state.counters["ms"] = milliseconds[name];
}

void setup(benchmark::State& state) {
    const auto& generated = tree();
    const nimbret::FileScanner scanner({}, generated.root.string());
    nimbret::SerialQueue queue("bench.watcher");
    Clock::duration total{};
    int runs = 0;
    for (auto _ : state) {
        nimbret::files::FileEventStream stream(
            scanner.roots(), [&](const std::string& folder) { return scanner.acceptsDirectory(folder); },
            queue, [](std::vector<nimbret::files::FileEvent>) {}, {});
        auto start = Clock::now();
        bool started = stream.start();
        auto elapsed = Clock::now() - start;
        if (!started) state.SkipWithError("the stream did not start");
        watched = stream.watchCount();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    record(state, "setup", total, runs);
    state.counters["watches"] = static_cast<double>(watched);
}

void setupInotifywait(benchmark::State& state) {
    const auto& generated = tree();
    Clock::duration total{};
    int runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Child child({"inotifywait", "-r", "-m", generated.root.string()});
        if (!child.readUntil("Watches established.")) state.SkipWithError("inotifywait did not start");
        auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    record(state, "setup-inotifywait", total, runs);
}

void latency(benchmark::State& state) {
    const auto& generated = tree();
    const nimbret::FileScanner scanner({}, generated.root.string());
    const fs::path folder = generated.root / "folder7" / "sub3";
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Clock::time_point> deliveredAt;  // guarded by mutex
    std::string expected;                          // guarded by mutex
    nimbret::FileWatcher watcher(
        scanner.roots(), [&](std::string_view folder) { return scanner.acceptsDirectory(folder); },
        [&](nimbret::FileChanges changes) {
            std::lock_guard lock(mutex);
            if (changes.files.contains(expected)) {
                deliveredAt = Clock::now();
                arrived.notify_all();
            }
        });
    if (!watcher.isRunning()) state.SkipWithError("the watcher did not start");
    Clock::duration total{};
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(nimbret::FileWatcher::streamLatency + 200ms);
        const fs::path file = folder / ("note" + std::to_string(runs) + ".md");
        {
            std::lock_guard lock(mutex);
            expected = file.string();
            deliveredAt.reset();
        }
        state.ResumeTiming();
        auto start = Clock::now();
        writeFile(file);
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, 10s, [&] { return deliveredAt.has_value(); })) {
            state.SkipWithError("no batch arrived");
            break;
        }
        auto elapsed = *deliveredAt - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    if (runs > 0) record(state, "latency", total, runs);
}

void latencyInotifywait(benchmark::State& state) {
    const fs::path folder = tree().root / "folder7" / "sub4";
    Child child({"inotifywait", "-m", "-e", "close_write", "--format", "%w%f", folder.string()});
    if (!child.readUntil("Watches established.")) state.SkipWithError("inotifywait did not start");
    Clock::duration total{};
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(200ms);
        const fs::path file = folder / ("note" + std::to_string(runs) + ".md");
        state.ResumeTiming();
        auto start = Clock::now();
        writeFile(file);
        if (!child.readUntil(file.string() + "\n")) {
            state.SkipWithError("inotifywait ended");
            break;
        }
        auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    if (runs > 0) record(state, "latency-inotifywait", total, runs);
}

}  // namespace

BENCHMARK(setup)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(setupInotifywait)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(latency)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(latencyInotifywait)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto& generated = tree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nTree: %zu folders under one root (%zu watched by the stream, root included)\n",
                generated.folders, watched);
    if (milliseconds.contains("setup") && milliseconds.contains("setup-inotifywait")) {
        std::printf("setup: %.1f ms   inotifywait: %.1f ms   ours/inotifywait: %.2f\n", milliseconds["setup"],
                    milliseconds["setup-inotifywait"],
                    milliseconds["setup"] / milliseconds["setup-inotifywait"]);
    }
    if (milliseconds.contains("latency") && milliseconds.contains("latency-inotifywait")) {
        const double delay =
            std::chrono::duration<double, std::milli>(nimbret::FileWatcher::batchDelay).count();
        const double rest = milliseconds["latency"] - delay;
        std::printf(
            "latency: %.2f ms (%.0f ms batch delay + %.3f ms)   inotifywait: %.3f ms   rest/inotifywait: "
            "%.2f\n",
            milliseconds["latency"], delay, rest, milliseconds["latency-inotifywait"],
            rest / milliseconds["latency-inotifywait"]);
    }
    return 0;
}
