/*
 * Times three stages of the audio path as separate benchmark cases: preparing a synthetic clip,
 * loading an audio tower and running its forward pass. The load and forward cases read one
 * generated model folder, written at first use and outside the timed loops. The forward cases also
 * share the loaded towers, one per precision.
 */
#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "EmbeddingGemma2/audio/AudioModel.h"
#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "support/AudioCheckpoint.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;

// Two sine waves at 16 kHz: 30 seconds give 480000 samples. The amplitudes add up to 0.5 at most,
// and a length gives the same samples at each call.
std::vector<float> clip(std::size_t seconds) {
    std::vector<float> samples(seconds * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.2f * std::sin(0.31f * static_cast<float>(i));
    }
    return samples;
}

void logMelFeatures(benchmark::State& state) {
    const std::vector<float> samples = clip(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(AudioProcessor::prepare(samples, 16000));
    state.counters["seconds_of_audio"] = static_cast<double>(state.range(0));
    // The clip's seconds count once per iteration and are divided by the measured time: a 10 s
    // clip prepared in 20 ms shows 500.
    state.counters["audio_seconds_per_second"] = benchmark::Counter(
        static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(logMelFeatures)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

// A model folder with a seeded random full-size tower (about 300 million parameters, 600 MB in bfloat16),
// written once per run.
const std::filesystem::path& modelFolder() {
    // Statics initialize in this order, so the path exists before the tower is written into it,
    // and the folder stays until the process exits.
    static testsupport::TemporaryFolder folder;
    static const bool written = [] {
        testsupport::writeAudioTower(testsupport::CheckpointFolder(folder.path()), 5);
        return true;
    }();
    (void)written;
    return folder.path();
}

// Loading the tower from the folder: configuration and tensor checks, conversion to the working type.
void audioTowerLoad(benchmark::State& state) {
    const bool float32 = state.range(0) != 0;
    const std::filesystem::path& folder = modelFolder();
    // The model is local to the loop body, so an iteration's time includes destroying it.
    for (auto _ : state) AudioModel model(folder, float32);
    state.SetLabel(float32 ? "float32" : "bfloat16");
}
BENCHMARK(audioTowerLoad)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// One tower per precision, loaded once.
const AudioModel& tower(bool float32) {
    static std::unique_ptr<AudioModel> towers[2];
    auto& slot = towers[float32 ? 1 : 0];
    // Loaded on first request, so a filtered run that needs one precision doesn't load the other.
    if (!slot) slot = std::make_unique<AudioModel>(modelFolder(), float32);
    return *slot;
}

void audioTower(benchmark::State& state) {
    const bool float32 = state.range(1) != 0;
    const AudioModel& model = tower(float32);
    // Prepared before the loop, so the timing covers the forward pass alone.
    const PreparedAudio prepared =
        AudioProcessor::prepare(clip(static_cast<std::size_t>(state.range(0))), 16000);
    for (auto _ : state) benchmark::DoNotOptimize(model.forward(prepared.features, prepared.mask));
    state.SetLabel(float32 ? "float32" : "bfloat16");
    state.counters["soft_tokens"] = static_cast<double>(prepared.softTokenCount());
    state.counters["audio_seconds_per_second"] = benchmark::Counter(
        static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(audioTower)
    ->Args({1, 0})
    ->Args({30, 0})
    ->Args({1, 1})
    ->Args({30, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Comes before Initialize, which removes the flags it recognises from argv.
    nimbret::testsupport::runWithPassiveWaits(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
