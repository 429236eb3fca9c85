// The indexer's file scans against the bare walk, on one generated tree.
//
// The tree holds 100,000 files of one byte that all become items: 1,000 folders two levels deep with 100
// files each, of the kinds the index takes (no folder holds enough plain-text files to look generated).
// "walk" is the indexer's default walk alone (FileScanner::scan collecting every item), warm, best of five;
// "first scan" is Indexer::scanFiles into a new index in the same temporary folder (the stored-item read,
// the walk, one write transaction per new item, "checked_file"); "rescan" is scanFiles again with nothing
// changed (the same walk and one comparison per item, no item written). Both scans run twice: with the index
// on disk beside the tree, and with it in memory-backed /dev/shm, which shows what the disk's flushes at
// checkpoints cost. The summary prints items per second and the two ratios with their targets: first scan /
// walk at least 0.25, rescan / first scan at least 3.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "NimbretCore/embedding/HashingEmbedder.h"
#include "NimbretCore/indexing/Indexer.h"
#include "support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int folders = 1000;
constexpr int filesPerFolder = 100;
constexpr const char* extensions[] = {"txt", "md", "pdf", "jpg", "png", "docx", "html", "rtf", "odt", "webp"};

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main() {
    nimbret::testsupport::TemporaryFolder folder;
    const fs::path home = folder / "home";
    std::size_t files = 0;
    for (int a = 0; a < folders / 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const fs::path leaf = home / ("folder" + std::to_string(a)) / ("sub" + std::to_string(b));
            fs::create_directories(leaf);
            for (int i = 0; i < filesPerFolder; ++i) {
                std::ofstream(leaf /
                              ("file" + std::to_string(i) + "." + extensions[i % std::size(extensions)]))
                    << 'x';
                ++files;
            }
        }
    }

    const nimbret::SourceSettings settings{.homeOverride = home.string()};
    const nimbret::FileScanner scanner(settings);
    std::size_t walked = 0;
    double walk = 1e9;
    for (int run = 0; run < 6; ++run) {  // the first run warms the tree's metadata
        auto start = Clock::now();
        walked = nimbret::Indexer::defaultFileWalk(scanner, std::nullopt, {}).items.size();
        if (run > 0) walk = std::min(walk, seconds(start));
    }

    // The scans into a new index beside the tree, and, to show what the disk's flushes cost, into a new
    // index in memory-backed /dev/shm when the machine has it.
    struct Scans {
        std::int64_t first = 0, second = 0;
        double firstSeconds = 0, rescanSeconds = 0;
    };
    auto scanInto = [&](const nimbret::URL& index) {
        auto store = std::make_shared<nimbret::IndexStore>(index);
        auto indexer =
            std::make_shared<nimbret::Indexer>(store, std::make_shared<nimbret::VectorIndex>(768),
                                               std::make_shared<nimbret::HashingEmbedder>(768), settings);
        Scans scans;
        auto start = Clock::now();
        scans.first = indexer->scanFiles();
        scans.firstSeconds = seconds(start);
        start = Clock::now();
        scans.second = indexer->scanFiles();
        scans.rescanSeconds = seconds(start);
        return scans;
    };

    const double walkRate = static_cast<double>(walked) / walk;
    std::printf("Tree: %zu files in %d folders; the walk takes %zu as items\n", files, folders, walked);
    std::printf("walk:        %9.0f items/s (%.1f ms, best of 5 warm runs)\n", walkRate, walk * 1e3);
    auto report = [&](const char* where, const Scans& scans) {
        const double firstRate = static_cast<double>(scans.first) / scans.firstSeconds;
        const double rescanRate = static_cast<double>(scans.second) / scans.rescanSeconds;
        std::printf(
            "index %s: first scan %lld items at %.0f items/s (%.1f ms), rescan %lld items at %.0f items/s "
            "(%.1f ms)\n",
            where, static_cast<long long>(scans.first), firstRate, scans.firstSeconds * 1e3,
            static_cast<long long>(scans.second), rescanRate, scans.rescanSeconds * 1e3);
        std::printf(
            "    first scan / walk: %.3f (target at least 0.25)   rescan / first scan: %.2f (target at least "
            "3)\n",
            firstRate / walkRate, rescanRate / firstRate);
    };
    report("on disk", scanInto(folder.url("data/index.sqlite")));
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) {
        const fs::path memory = fs::path("/dev/shm") / folder.path().filename();
        fs::create_directories(memory, error);
        report("in /dev/shm", scanInto(nimbret::URL::fileURL((memory / "index.sqlite").string())));
        fs::remove_all(memory, error);
    }
    return 0;
}
