// The vision path on a 1920 × 1080 picture at each soft-token budget (70, 140 and 280): preprocessing, as a
// Google Benchmark beside the decoding ones, then the full-size vision tower's forward pass (a random
// checkpoint of the real shapes, stored in bfloat16 as a model folder holds it) in the network's working type
// (bfloat16 where the processor multiplies it fast, else 32-bit floats, as the engine runs it), on 1, 4 and
// all the threads the process may use. For each budget it prints the median and best pass time and the
// pass's multiply-adds per second as a fraction of the matrix-product peak at the tower's shapes in the
// working type, measured in the same process on the same threads just before. A pass computes on the threads
// of the budget that other programs leave free as it starts (ComputeThreads::apply), and so does the peak:
// the teams they had are printed beside them, since a busy machine shrinks them.
//
//     build/bin/vision_bench [--passes=N] [Google Benchmark's flags]   (3 passes per budget by default)
//
// Each thread count runs in a process of its own (the program again, with NIMBRET_THREADS set); the
// checkpoint is written once, to a temporary folder. Everything runs with OMP_WAIT_POLICY=PASSIVE unless the
// variable is set: libgomp's spinning threads otherwise cost several times the forward pass on a machine with
// other work. The load average is printed with each table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "EmbeddingGemma2/vision/VisionModel.h"
#include "common/ArithmeticBound.h"
#include "common/ThreadCountRuns.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/VisionCheckpoint.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBudgets[] = {70, 140, 280};
// Rows of the product peak: as many as the patches of a picture between the smaller budgets, enough that
// every thread has many blocks of rows to multiply.
constexpr std::int64_t kPeakRows = 1024;

const RGBImage& picture() {
    static const RGBImage image = [] {
        std::vector<std::uint8_t> bytes(1920 * 1080 * 3);
        std::uint32_t state = 99;
        for (auto& byte : bytes) byte = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
        return RGBImage(1920, 1080, std::move(bytes));
    }();
    return image;
}

void Preprocess(benchmark::State& state) {
    const std::int64_t budget = state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(ImageProcessor::prepare(picture(), budget));
}

BENCHMARK(Preprocess)->Arg(70)->Arg(140)->Arg(280)->Unit(benchmark::kMillisecond);

// One thread count: the peak, then the tower's pass at every budget.
int measure(const std::filesystem::path& checkpoint, int passes) {
    const bool float32 = !fastBFloat16Products();
    const VisionModel tower(checkpoint, float32);
    const VisionDimensions& dimensions = tower.dimensions();
    const int threads = ThreadBudget::process().threads();
    const double peak = bench::productPeak(bench::visionMatrixShapes(dimensions), kPeakRows, 3,
                                           float32 ? at::kFloat : at::kBFloat16);
    std::printf("%d thread%s, %s, product peak %.1f G multiply-adds/s on a team of %d, load %s\n", threads,
                threads == 1 ? "" : "s", float32 ? "32-bit floats" : "bfloat16", peak / 1e9,
                ComputeThreads::currentTeam(), bench::loadAverage().c_str());
    c10::InferenceMode inference;
    for (const std::int64_t budget : kBudgets) {
        const PreparedImage prepared = ImageProcessor::prepare(picture(), budget);
        tower.forward(prepared);  // warm-up
        std::vector<double> seconds;
        std::vector<int> teams;
        for (int pass = 0; pass < passes; ++pass) {
            const auto start = Clock::now();
            tower.forward(prepared);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            teams.push_back(ComputeThreads::currentTeam());
        }
        const auto [fewest, most] = std::minmax_element(teams.begin(), teams.end());
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        const double multiplyAdds = bench::visionMultiplyAdds(dimensions, prepared.patchCount());
        std::printf(
            "  budget %3lld: %3lld soft tokens, %4lld patches, median %8.1f ms, best %8.1f ms, %6.1f G "
            "multiply-adds/s, %5.1f %% of the peak, teams of %d to %d\n",
            static_cast<long long>(budget), static_cast<long long>(prepared.softTokenCount()),
            static_cast<long long>(prepared.patchCount()), median * 1e3, seconds.front() * 1e3,
            multiplyAdds / median / 1e9, 100 * multiplyAdds / median / peak, *fewest, *most);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    // A child: `--measure CHECKPOINT PASSES`, with NIMBRET_THREADS set by the parent.
    if (argc == 4 && std::string_view(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
    int passes = 3;
    std::vector<char*> flags;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind("--passes=", 0) == 0) {
            passes = std::max(1, std::atoi(argv[i] + 9));
        } else {
            flags.push_back(argv[i]);
        }
    }
    int flagCount = static_cast<int>(flags.size());
    benchmark::Initialize(&flagCount, flags.data());
    if (benchmark::ReportUnrecognizedArguments(flagCount, flags.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const testsupport::TemporaryFolder folder;
    testsupport::writeVisionTower(testsupport::CheckpointFolder(folder.path()), 5);
    const std::vector<int> counts = bench::measuredThreadCounts();
    std::printf(
        "\nvision tower: random full-size weights, picture 1920 x 1080, %d CPUs the process may use, %d "
        "passes per budget (median and best)\n",
        counts.back(), passes);
    return bench::runPerThreadCount("vision_bench", argv[0], counts,
                                    {"--measure", folder.path().string(), std::to_string(passes)})
               ? 0
               : 1;
}
