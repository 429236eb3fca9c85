// Milliseconds per picture through the vision path at each soft-token budget: preprocessing of a
// 1920 × 1080 picture and the full-size vision tower (random bfloat16 weights, as the engine runs it).
// The benchmark runs itself with OMP_WAIT_POLICY=PASSIVE unless the variable is set: libgomp's spinning
// threads otherwise cost several times the forward pass on a machine with other work.

#include <benchmark/benchmark.h>

#include <cstdio>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "EmbeddingGemma2/vision/VisionModel.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/TemporaryFolder.h"
#include "support/VisionCheckpoint.h"

namespace {

const nimbret::RGBImage& picture() {
    static const nimbret::RGBImage image = [] {
        std::vector<std::uint8_t> bytes(1920 * 1080 * 3);
        std::uint32_t state = 99;
        for (auto& byte : bytes) byte = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
        return nimbret::RGBImage(1920, 1080, std::move(bytes));
    }();
    return image;
}

const nimbret::VisionModel& tower() {
    static nimbret::testsupport::TemporaryFolder folder;
    static const nimbret::VisionModel model = [] {
        nimbret::testsupport::writeVisionTower(nimbret::testsupport::CheckpointFolder(folder.path()), 5);
        std::printf(
            "vision tower: random full-size bfloat16 weights; picture 1920 x 1080; %d compute threads\n",
            nimbret::ThreadBudget::process().threads());
        return nimbret::VisionModel(folder.path(), false);
    }();
    return model;
}

void Preprocess(benchmark::State& state) {
    const std::int64_t budget = state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(nimbret::ImageProcessor::prepare(picture(), budget));
}

void PreprocessAndTower(benchmark::State& state) {
    const std::int64_t budget = state.range(0);
    const nimbret::VisionModel& model = tower();
    std::int64_t tokens = 0;
    for (auto _ : state) {
        const nimbret::PreparedImage prepared = nimbret::ImageProcessor::prepare(picture(), budget);
        tokens = prepared.softTokenCount();
        benchmark::DoNotOptimize(model.forward(prepared));
    }
    state.counters["soft tokens"] = double(tokens);
}

BENCHMARK(Preprocess)->Arg(70)->Arg(140)->Arg(280)->Unit(benchmark::kMillisecond);
BENCHMARK(PreprocessAndTower)
    ->Arg(70)
    ->Arg(140)
    ->Arg(280)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
