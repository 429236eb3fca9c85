// Vector search speed against its peer and against the memory system.
//
// For each size (100,000 and 1,000,000 random unit vectors of dimension 768, or the sizes given with
// --sizes=a,b), one query at a time as the engine asks:
// - VectorIndex.search (half-precision rows, parallel 4096-row chunks on the shared compute pool);
// - a FAISS flat inner-product index holding the same vectors widened to single precision, with as many
//   OpenMP threads as our search uses.
// It also measures the machine's multi-threaded memory read bandwidth in the same run, and the time
// IndexStore.loadVectors takes to fill a VectorIndex from a database of 1,000,000 stored vectors
// (--load-rows=N to change, 0 to skip). The summary prints milliseconds per query, the ratio, the top-10
// agreement with FAISS, and the bytes per second our search streams as a share of the measured bandwidth.

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NimbretCore/store/HalfPrecision.h"
#include "NimbretCore/store/HugePageAllocator.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/concurrency/ComputePool.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

constexpr std::size_t dimension = 768;
constexpr std::size_t queryCount = 20;
constexpr int limit = 10;

std::size_t threadCount() {
    return ComputePool::shared().workerCount() + 1;
}  // the caller takes part

// splitmix64: a small, fast generator, seeded per chunk so that generation can run in parallel.
struct Random {
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    // Box-Muller: standard normal values, two from each pair of uniform ones.
    double normal() {
        if (spare) return *std::exchange(spare, std::nullopt);
        const double radius = std::sqrt(-2 * std::log(uniform()));
        const double angle = 6.283185307179586 * uniform();
        spare = radius * std::sin(angle);
        return radius * std::cos(angle);
    }
    std::optional<double> spare;
};

void randomUnitVector(Random& random, float* out) {
    double norm = 0;
    for (std::size_t k = 0; k < dimension; ++k) {
        out[k] = static_cast<float>(random.normal());
        norm += double(out[k]) * out[k];
    }
    const auto scale = static_cast<float>(1 / std::sqrt(norm));
    for (std::size_t k = 0; k < dimension; ++k) out[k] *= scale;
}

// `rows` random unit vectors as half-precision values, generated in parallel.
std::vector<std::uint16_t> randomHalfRows(std::size_t rows, std::uint64_t seed) {
    std::vector<std::uint16_t> halves(rows * dimension);
    const std::size_t block = 4096;
    ComputePool::shared().parallelFor((rows + block - 1) / block, [&](std::size_t b) {
        Random random(seed * 1000003 + b);
        std::vector<float> vector(dimension);
        for (std::size_t r = b * block; r < std::min(rows, (b + 1) * block); ++r) {
            randomUnitVector(random, vector.data());
            for (std::size_t k = 0; k < dimension; ++k) halves[r * dimension + k] = halfFromFloat(vector[k]);
        }
    });
    return halves;
}

struct Dataset {
    std::size_t rows;
    VectorIndex ours{dimension};
    faiss::IndexFlatIP peer{static_cast<faiss::Index::idx_t>(dimension)};
    std::vector<std::vector<float>> queries;

    explicit Dataset(std::size_t n) : rows(n) {
        auto halves = randomHalfRows(n, n);
        for (std::size_t r = 0; r < n; ++r) {
            ours.upsert(static_cast<std::int64_t>(r), UnitKind::text,
                        std::span<const std::uint16_t>(halves.data() + r * dimension, dimension));
        }
        // The peer gets exactly the stored values, widened.
        std::vector<float> widened(halves.size());
        for (std::size_t i = 0; i < halves.size(); ++i) widened[i] = floatFromHalf(halves[i]);
        halves = {};
        peer.add(static_cast<faiss::Index::idx_t>(n), widened.data());
        Random random(42);
        for (std::size_t q = 0; q < queryCount; ++q) {
            queries.emplace_back(dimension);
            randomUnitVector(random, queries.back().data());
        }
    }
};

Dataset& dataset(std::size_t rows) {
    static std::map<std::size_t, std::unique_ptr<Dataset>> datasets;
    auto& slot = datasets[rows];
    if (!slot) slot = std::make_unique<Dataset>(rows);
    return *slot;
}

// What the runs measured, for the summary: milliseconds per operation by name.
std::map<std::string, double> measured;
double bandwidthBytesPerSecond = 0;

template <class Body>
void timeEach(benchmark::State& state, const std::string& name, Body&& body) {
    Clock::duration total{};
    std::size_t runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        body(runs);
        total += Clock::now() - start;
        ++runs;
    }
    measured[name] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(runs);
}

void searchOurs(benchmark::State& state, std::size_t rows) {
    auto& data = dataset(rows);
    timeEach(state, "ours/" + std::to_string(rows), [&](std::size_t i) {
        benchmark::DoNotOptimize(data.ours.search(data.queries[i % queryCount], UnitKind::text, limit));
    });
    const double bytes = static_cast<double>(rows * dimension * sizeof(std::uint16_t));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["streamed"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

void searchPeer(benchmark::State& state, std::size_t rows) {
    auto& data = dataset(rows);
    omp_set_num_threads(static_cast<int>(threadCount()));
    std::vector<float> distances(limit);
    std::vector<faiss::Index::idx_t> labels(limit);
    timeEach(state, "faiss/" + std::to_string(rows), [&](std::size_t i) {
        data.peer.search(1, data.queries[i % queryCount].data(), limit, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    });
    state.counters["rows"] = static_cast<double>(rows);
}

// Multi-threaded read bandwidth: every thread of the pool sums its share of a buffer far larger than the
// caches, with wide loads, as the search streams its rows.
__attribute__((target("avx2"))) std::uint64_t sumBlock(const std::uint8_t* data, std::size_t bytes) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
        a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i)));
        b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
        c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
        d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
    }
    __m256i sum = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

void memoryBandwidth(benchmark::State& state) {
    constexpr std::size_t bytes = std::size_t{2} << 30;
    constexpr std::size_t block = std::size_t{8} << 20;
    // Huge pages, like the vector index's storage, so both see the same TLB behaviour.
    std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>> buffer(bytes);
    ComputePool::shared().parallelFor(
        bytes / block, [&](std::size_t b) { std::memset(buffer.data() + b * block, 1, block); });
    std::vector<std::uint64_t> sums(bytes / block);
    timeEach(state, "bandwidth", [&](std::size_t) {
        ComputePool::shared().parallelFor(
            bytes / block, [&](std::size_t b) { sums[b] = sumBlock(buffer.data() + b * block, block); });
        benchmark::DoNotOptimize(sums.data());
    });
    bandwidthBytesPerSecond = static_cast<double>(bytes) / (measured["bandwidth"] / 1000);
    state.counters["read"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1024);
}

void loadVectors(benchmark::State& state, std::size_t rows) {
    const testsupport::TemporaryFolder folder;
    {
        IndexStore store(folder.url("index.sqlite"));
        auto halves = randomHalfRows(rows, 7);
        store.pool().write([&](db::Connection& db) {
            db.execute(
                "INSERT INTO item (id, source, path, kind, title, size, created, modified, signature, "
                "state)\n"
                "VALUES (1, 'file', '/bench', 'document', 'bench', 0, 0, 0, 's', 1)");
            auto insert = db.prepare(
                "INSERT INTO unit (item_id, kind, locator, text, vector) VALUES (1, 0, '', '', ?)");
            for (std::size_t r = 0; r < rows; ++r) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(halves.data() + r * dimension);
                insert.execute({db::Blob(bytes, bytes + dimension * 2)});  // little-endian on this machine
            }
        });
        timeEach(state, "load/" + std::to_string(rows), [&](std::size_t) {
            VectorIndex index(dimension);
            store.loadVectors(index);
            if (index.count() != rows) state.SkipWithError("not every vector was loaded");
        });
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// Top-10 agreement over the queries: the share of FAISS's ids that ours also returns, and the number of
// differing ids whose scores differ by more than half-precision rounding could explain.
void printAgreement(std::size_t rows) {
    auto& data = dataset(rows);
    std::size_t shared = 0, real = 0;
    std::vector<float> distances(limit);
    std::vector<faiss::Index::idx_t> labels(limit);
    for (const auto& query : data.queries) {
        auto hits = data.ours.search(query, UnitKind::text, limit);
        data.peer.search(1, query.data(), limit, distances.data(), labels.data());
        std::set<std::int64_t> theirs(labels.begin(), labels.end());
        const float cut = distances.back();
        for (const auto& hit : hits) {
            if (theirs.count(hit.id)) {
                ++shared;
            } else if (std::abs(hit.score - cut) > 1e-4f) {
                ++real;
            }
        }
    }
    std::printf(
        "  top-10 agreement with FAISS: %.1f%% of ids over %zu queries, %zu differences beyond ties\n",
        100.0 * static_cast<double>(shared) / (queryCount * limit), queryCount, real);
}

std::vector<std::size_t> parseSizes(const std::string& text) {
    std::vector<std::size_t> sizes;
    std::size_t start = 0;
    while (start < text.size()) {
        auto comma = text.find(',', start);
        sizes.push_back(std::stoull(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes{100'000, 1'000'000};
    std::size_t loadRows = 1'000'000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--sizes=", 0) == 0) {
            sizes = parseSizes(argument.substr(8));
        } else if (argument.rfind("--load-rows=", 0) == 0) {
            loadRows = std::stoull(argument.substr(12));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    benchmark::RegisterBenchmark("MemoryReadBandwidth", memoryBandwidth)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (std::size_t rows : sizes) {
        benchmark::RegisterBenchmark(("VectorIndex.search/" + std::to_string(rows)).c_str(), searchOurs, rows)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("FaissFlatIP.search/" + std::to_string(rows)).c_str(), searchPeer, rows)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    if (loadRows > 0) {
        benchmark::RegisterBenchmark(("IndexStore.loadVectors/" + std::to_string(loadRows)).c_str(),
                                     loadVectors, loadRows)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nSummary (dimension %zu, limit %d, one query at a time, %zu threads)\n", dimension, limit,
                threadCount());
    if (bandwidthBytesPerSecond > 0) {
        std::printf("  measured read bandwidth: %.1f GB/s\n", bandwidthBytesPerSecond / 1e9);
    }
    for (std::size_t rows : sizes) {
        auto ours = measured.find("ours/" + std::to_string(rows));
        auto peer = measured.find("faiss/" + std::to_string(rows));
        if (ours == measured.end()) continue;
        const double bytes = static_cast<double>(rows * dimension * sizeof(std::uint16_t));
        const double streamed = bytes / (ours->second / 1000);
        std::printf("%zu vectors (%.2f GB of half-precision rows):\n", rows, bytes / 1e9);
        std::printf("  VectorIndex.search: %.2f ms per query, streaming %.1f GB/s", ours->second,
                    streamed / 1e9);
        if (bandwidthBytesPerSecond > 0)
            std::printf(" (%.0f%% of measured bandwidth)", 100 * streamed / bandwidthBytesPerSecond);
        std::printf("\n");
        if (peer != measured.end()) {
            std::printf("  FAISS IndexFlatIP:  %.2f ms per query; FAISS / ours = %.1f\n", peer->second,
                        peer->second / ours->second);
            printAgreement(rows);
        }
    }
    if (auto load = measured.find("load/" + std::to_string(loadRows)); load != measured.end()) {
        std::printf("IndexStore.loadVectors of %zu stored vectors: %.0f ms\n", loadRows, load->second);
    }
    return 0;
}
