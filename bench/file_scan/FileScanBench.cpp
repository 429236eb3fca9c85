// The file source's walk against its peer on one generated tree.
//
// The tree holds 100,000 files of one byte: 1,000 folders three levels deep with 95 files each (seven in ten
// of a kind the index takes), and in each top folder a "node_modules" and a hidden ".cache" folder of 250
// files each, which both sides prune. "walk" is FileScanner::scan building the item of every accepted file
// (one status call per candidate file, no file opened); "find" is `find -type f -print` with the same pruning
// (hidden names, the skipped folder names, the home-level folders and assistant workspaces), its output read
// through a pipe. Both run warm on the same tree; the summary prints files per second and the ratio, and for
// context the rate of a plain `find -type f` without the pruning expression (whose 46 name tests per entry
// are most of find's time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "NimbretCore/indexing/FileScanner.h"
#include "support/CommandOutput.h"
#include "support/FileSourceNames.h"
#include "support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int fanOut = 10;
constexpr int filesPerLeaf = 95;
constexpr int prunedPerFolder = 250;
constexpr const char* extensions[] = {"txt", "md", "pdf", "jpg", "png", "docx", "html", "json", "c", "zip"};

struct Tree {
    nimbret::testsupport::TemporaryFolder folder;
    fs::path root = folder.path();
    std::size_t files = 0;

    Tree() {
        auto write = [&](const fs::path& file) {
            std::ofstream(file) << 'x';
            ++files;
        };
        for (int a = 0; a < fanOut; ++a) {
            fs::path top = root / ("folder" + std::to_string(a));
            for (const char* pruned : {"node_modules", ".cache"}) {
                fs::create_directories(top / pruned);
                for (int i = 0; i < prunedPerFolder; ++i)
                    write(top / pruned / ("f" + std::to_string(i) + ".txt"));
            }
            for (int b = 0; b < fanOut; ++b) {
                for (int c = 0; c < fanOut; ++c) {
                    fs::path leaf = top / ("sub" + std::to_string(b)) / ("leaf" + std::to_string(c));
                    fs::create_directories(leaf);
                    for (int i = 0; i < filesPerLeaf; ++i) {
                        write(leaf /
                              ("file" + std::to_string(i) + "." + extensions[i % std::size(extensions)]));
                    }
                }
            }
        }
    }
};

const Tree& tree() {
    static const Tree instance;
    return instance;
}

// The same pruning as the scanner's visit test, as find expressions.
std::vector<std::string> findArguments(const std::string& root) {
    std::vector<std::string> args{"find", root, "(", "-name", ".*"};
    for (const char* name : nimbret::testsupport::skippedFolderNames) {
        args.insert(args.end(), {"-o", "-name", name});
    }
    for (const char* relative :
         {"Public", "conductor", "Documents/Codex", "Documents/Claude", "Documents/Cursor"}) {
        args.insert(args.end(), {"-o", "-path", root + "/" + relative});
    }
    args.insert(args.end(), {")", "-prune", "-o", "-type", "f", "-print"});
    return args;
}

// Runs find and counts the paths it prints.
std::size_t runFind(const std::vector<std::string>& arguments) {
    std::size_t lines = 0;
    nimbret::testsupport::runCommand(arguments, [&lines](std::string_view output) {
        for (const char c : output) lines += c == '\n';
    });
    return lines;
}

std::map<std::string, double> measured;  // seconds per run, by benchmark name
std::map<std::string, std::size_t> found;

template <class Run>
void timeRuns(benchmark::State& state, const std::string& name, Run run) {
    Clock::duration total{};
    std::size_t runs = 0, count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        count = run();
        auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    measured[name] = std::chrono::duration<double>(total).count() / static_cast<double>(runs);
    found[name] = count;
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(tree().files), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["found"] = static_cast<double>(count);
}

void walk(benchmark::State& state) {
    const auto& generated = tree();
    nimbret::FileScanner scanner({}, generated.root.string());
    timeRuns(state, "walk", [&] {
        std::size_t items = 0;
        scanner.scan(std::nullopt, [&](const nimbret::Item& item) {
            benchmark::DoNotOptimize(item.size);
            ++items;
        });
        return items;
    });
}

void find(benchmark::State& state) {
    auto arguments = findArguments(tree().root.string());
    timeRuns(state, "find", [&] { return runFind(arguments); });
}

// For context: find without any pruning expression, which lists the pruned folders' files too.
void findUnpruned(benchmark::State& state) {
    std::vector<std::string> arguments{"find", tree().root.string(), "-type", "f", "-print"};
    timeRuns(state, "find-unpruned", [&] { return runFind(arguments); });
}

}  // namespace

BENCHMARK(walk)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(find)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(findUnpruned)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto& generated = tree();
    // Warm the tree's metadata once for both sides.
    runFind(findArguments(generated.root.string()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (measured.contains("walk") && measured.contains("find")) {
        double walkRate = static_cast<double>(generated.files) / measured["walk"];
        double findRate = static_cast<double>(generated.files) / measured["find"];
        std::printf("\nTree: %zu files (%zu taken as items by the walk, %zu regular files listed by find)\n",
                    generated.files, found["walk"], found["find"]);
        std::printf("walk: %.0f files/s (%.1f ms)   find: %.0f files/s (%.1f ms)   walk/find: %.2f\n",
                    walkRate, measured["walk"] * 1e3, findRate, measured["find"] * 1e3, walkRate / findRate);
        if (measured.contains("find-unpruned")) {
            double plainRate = static_cast<double>(generated.files) / measured["find-unpruned"];
            std::printf("find without pruning (context): %.0f files/s (%.1f ms)   walk/that: %.2f\n",
                        plainRate, measured["find-unpruned"] * 1e3, walkRate / plainRate);
        }
    }
    return 0;
}
