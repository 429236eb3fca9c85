// The indexer's file scans against the bare walk, on one generated tree.
//
// The tree holds 100,000 files of one byte that all become items: 1,000 folders two levels deep with 100
// files each, of the kinds the index takes (no folder holds enough plain-text files to look generated).
// "walk" is the indexer's default walk alone (FileScanner::scan collecting every item), warm, best of five;
// "first scan" is Indexer::scanFiles into a new index in the same temporary folder (the stored-item read,
// the walk, one write transaction per new item, "checked_file"); "rescan" is scanFiles again with nothing
// changed (the same walk and one comparison per item, no item written). Both scans run twice: with the index
// on disk beside the tree, and with it in memory-backed /dev/shm, which shows what the disk's flushes at
// checkpoints cost. Beside each first scan, "bare commits" is the floor under it, measured in the same place:
// the walked items inserted into a new index of the same schema and settings by plain SQLite calls through
// the system's own file layer, one prepared insert, one BEGIN IMMEDIATE ... COMMIT per item, nothing else.
// The summary prints items per second and the two ratios with their targets: first scan / walk at least 0.25,
// rescan / first scan at least 3.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "NimbretCore/Indexer.h"
#include "support/HashingEmbedder.h"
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

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "bare commits: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Seconds to record `items` into the new index at `path` (made by the store, so its schema is the same) one
// transaction each, with the store's insert, synchronous mode and checkpoint threshold, and no layer of ours
// between.
double bareCommits(const std::string& path, const std::vector<nimbret::Item>& items) {
    { nimbret::IndexStore store(nimbret::URL::fileURL(path)); }
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), db);
    check(sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 8192", nullptr, nullptr,
                       nullptr),
          db);
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db);
    check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
    check(
        sqlite3_prepare_v2(db,
                           "INSERT INTO item (source, path, kind, title, size, created, modified, last_used, "
                           "metadata_only, signature, message) VALUES (?,?,?,?,?,?,?,?,?,?,?) "
                           "ON CONFLICT (path) DO NOTHING RETURNING id",
                           -1, &insert, nullptr),
        db);
    const auto start = Clock::now();
    for (const auto& item : items) {
        const std::string signature = nimbret::FileScanner::signature(item);
        const std::string source(rawValue(item.source)), kind(rawValue(item.kind));
        check(sqlite3_step(begin), db);
        sqlite3_reset(begin);
        sqlite3_bind_text(insert, 1, source.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, item.path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, kind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, item.title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 5, item.size);
        sqlite3_bind_double(insert, 6, item.created.unixSeconds());
        sqlite3_bind_double(insert, 7, item.modified.unixSeconds());
        sqlite3_bind_null(insert, 8);
        sqlite3_bind_int(insert, 9, item.metadataOnly);
        sqlite3_bind_text(insert, 10, signature.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_null(insert, 11);
        while (sqlite3_step(insert) == SQLITE_ROW) {
        }
        check(sqlite3_reset(insert), db);
        check(sqlite3_step(commit), db);
        sqlite3_reset(commit);
    }
    const double elapsed = seconds(start);
    for (auto* statement : {begin, insert, commit}) sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return elapsed;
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
    std::vector<nimbret::Item> items;
    double walk = 1e9;
    for (int run = 0; run < 6; ++run) {  // the first run warms the tree's metadata
        auto start = Clock::now();
        items = nimbret::SourceScans::defaultFileWalk(scanner, std::nullopt, {}).items;
        if (run > 0) walk = std::min(walk, seconds(start));
    }
    const std::size_t walked = items.size();

    // The scans into a new index beside the tree, and, to show what the disk's flushes cost, into a new
    // index in memory-backed /dev/shm when the machine has it.
    struct Scans {
        std::int64_t first = 0, second = 0;
        double firstSeconds = 0, rescanSeconds = 0, bareSeconds = 0;
    };
    auto scanInto = [&](const nimbret::URL& index) {
        Scans scans;
        scans.bareSeconds =
            bareCommits(fs::path(index.path()).replace_filename("bare.sqlite").string(), items);
        auto store = std::make_shared<nimbret::IndexStore>(index);
        auto indexer =
            std::make_shared<nimbret::Indexer>(store, std::make_shared<nimbret::VectorIndex>(768),
                                               std::make_shared<nimbret::HashingEmbedder>(768), settings);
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
        const double bareRate = static_cast<double>(walked) / scans.bareSeconds;
        std::printf(
            "index %s: first scan %lld items at %.0f items/s (%.1f ms), rescan %lld items at %.0f items/s "
            "(%.1f ms)\n",
            where, static_cast<long long>(scans.first), firstRate, scans.firstSeconds * 1e3,
            static_cast<long long>(scans.second), rescanRate, scans.rescanSeconds * 1e3);
        std::printf("    bare commits %zu items at %.0f items/s (%.1f ms): first scan / bare commits %.2f\n",
                    walked, bareRate, scans.bareSeconds * 1e3, firstRate / bareRate);
        std::printf(
            "    first scan / walk: %.3f (target at least 0.25)   rescan / first scan: %.2f (target at least "
            "3)   bare commits / walk: %.3f\n",
            firstRate / walkRate, rescanRate / firstRate, bareRate / walkRate);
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
