// Where the time of a forward pass goes: self time per tensor operation of the text model (bfloat16 and
// 4-bit weights) on one typed query of 16 tokens, on one "related" context query of 400 tokens, on 8 rows of
// 40 tokens (a batch of the passages that a cold request over real text embeds), of 512 and of 1,325 tokens,
// and of the vision tower at the 280 soft-token budget, each as a share of the passes' processor time (all
// threads) and of their wall time. The configurations are those of text_model_bench and embedder_bench
// (random weights written to a temporary folder at start).
//
//     build/bin/forward_profile [passes] [text|vision]   (both models unless one is named)
//
// Recording every operation costs a little time of its own, so the per-pass times here are slightly above
// the benchmarks'.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "EmbeddingGemma2/vision/VisionModel.h"
#include "OperationProfile.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "support/VisionCheckpoint.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 14;

template <class Pass>
void profile(const std::string& title, int passes, Pass pass) {
    pass();  // warm the buffer cache
    bench::OperationProfile recording;
    const auto start = Clock::now();
    const double startCPU = bench::OperationProfile::processorSeconds();
    for (int i = 0; i < passes; ++i) pass();
    recording.print(title, std::chrono::duration<double>(Clock::now() - start).count(),
                    bench::OperationProfile::processorSeconds() - startCPU, passes, kTop);
}

void profileText(const TextModel& model, const std::string& format, std::size_t rows, std::int64_t length,
                 int passes) {
    std::mt19937 random(3);
    std::vector<std::vector<std::int64_t>> ids(rows), mask(rows, std::vector<std::int64_t>(length, 1));
    for (auto& row : ids)
        for (std::int64_t j = 0; j < length; ++j) row.push_back(1 + random() % 200000);
    profile("text model " + format + ", " + std::to_string(rows) + " x " + std::to_string(length) + " tokens",
            passes, [&] { model.encode(ids, mask, 768); });
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string_view only = argc > 2 ? argv[2] : "";
    ComputeThreads::apply();
    std::printf("%d compute threads, OMP_WAIT_POLICY=%s, %d passes each\n", ThreadBudget::process().threads(),
                std::getenv("OMP_WAIT_POLICY"), passes);
    testsupport::TemporaryFolder folder;
    // In the processor's working type, as the embedder computes.
    const bool float32 = !fastBFloat16Products();
    if (only != "vision") {
        const auto config = testsupport::benchTextConfiguration();
        testsupport::writeTextCheckpoint(folder / "bf16", config,
                                         testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
        testsupport::writeTextCheckpoint(
            folder / "affine4", config,
            testsupport::TextCheckpointOptions().withQuantize(4).withDtype(at::kBFloat16));
        for (const char* format : {"bf16", "affine4"}) {
            const TextModel model(folder / format, float32);
            const std::string name = std::string(format) + (float32 ? " in floats" : "");
            profileText(model, name, 1, 16, passes * 8);
            profileText(model, name, 1, 400, passes);
            for (const std::int64_t length : {40, 512, 1325}) profileText(model, name, 8, length, passes);
        }
    }
    if (only == "text") return 0;

    testsupport::writeVisionTower(testsupport::CheckpointFolder(folder / "vision"), 5);
    const VisionModel tower(folder / "vision", float32);
    std::vector<std::uint8_t> bytes(1600 * 1200 * 3);
    std::mt19937 random(9);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const PreparedImage prepared = ImageProcessor::prepare(RGBImage(1600, 1200, std::move(bytes)), 280);
    profile("vision tower, " + std::to_string(prepared.softTokenCount()) + " soft tokens (budget 280)",
            passes, [&] { tower.forward(prepared); });
    return 0;
}
