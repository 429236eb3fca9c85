// The text model's forward pass on the shapes of the interactive path, with the full-size network (a random
// checkpoint of about 240 M parameters at the model's shapes) in its working type (bfloat16 where the
// processor multiplies it fast, else 32-bit floats): a typed query (1 × 16 tokens), a "related" query
// (1 × 450), a batch of passages (8 × 128) and a batch of documents (8 × 512), each on 1, 4 and all the
// threads the process may use. For each it prints the median and best pass time over the passes and the
// pass's multiply-adds per second as a fraction of the matrix-product peak in the working type, measured in
// the same process on the same threads just before.
//
//     build/bin/pass_shapes_bench [passes]   (default 10 per shape)
//
// Each thread count runs in a process of its own (the program again, with NIMBRET_THREADS set), since a
// process decides its thread budget once; the checkpoint is written once, to a temporary folder. The passes
// run with OMP_WAIT_POLICY=PASSIVE unless the variable is set. The load average is printed with each table:
// other work on the machine shows in every figure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "common/ArithmeticBound.h"
#include "common/ThreadCountRuns.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

struct Shape {
    const char* what;
    std::size_t texts;
    std::int64_t tokens;
};

constexpr Shape kShapes[] = {
    {"typed query", 1, 16}, {"related query", 1, 450}, {"passages", 8, 128}, {"documents", 8, 512}};

// One thread count: the peak, then every shape.
int measure(const std::filesystem::path& checkpoint, int passes) {
    const TextConfiguration config = testsupport::benchTextConfiguration();
    const bool float32 = !fastBFloat16Products();
    const TextModel model(checkpoint, float32);
    const int threads = ThreadBudget::process().threads();
    const double peak =
        bench::productPeak(bench::textMatrixShapes(config), 2048, 3, float32 ? at::kFloat : at::kBFloat16);
    std::printf("%d thread%s, %s, product peak %.1f G multiply-adds/s, load %s\n", threads,
                threads == 1 ? "" : "s", float32 ? "32-bit floats" : "bfloat16", peak / 1e9,
                bench::loadAverage().c_str());
    c10::InferenceMode inference;
    std::mt19937 random(7);
    for (const Shape& shape : kShapes) {
        std::vector<std::vector<std::int64_t>> ids(shape.texts), mask(shape.texts);
        for (std::size_t t = 0; t < shape.texts; ++t) {
            for (std::int64_t j = 0; j < shape.tokens; ++j)
                ids[t].push_back(1 + random() % (config.vocabSize - 1));
            mask[t].assign(shape.tokens, 1);
        }
        model.encode(ids, mask, 768);  // warm-up
        std::vector<double> seconds;
        for (int pass = 0; pass < passes; ++pass) {
            const auto start = Clock::now();
            model.encode(ids, mask, 768);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        const double multiplyAdds =
            bench::passMultiplyAdds(config, std::vector<std::int64_t>(shape.texts, shape.tokens));
        std::printf(
            "  %zu x %-4lld %-14s median %9.1f ms, best %9.1f ms, %6.1f G multiply-adds/s, %5.1f %% of "
            "the peak\n",
            shape.texts, static_cast<long long>(shape.tokens), shape.what, median * 1e3,
            seconds.front() * 1e3, multiplyAdds / median / 1e9, 100 * multiplyAdds / median / peak);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    // A child: `--measure CHECKPOINT PASSES`, with NIMBRET_THREADS set by the parent.
    if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const testsupport::TemporaryFolder folder;
    const auto checkpoint = folder / "model";
    testsupport::writeTextCheckpoint(checkpoint, testsupport::benchTextConfiguration(),
                                     testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
    const std::vector<int> counts = bench::measuredThreadCounts();
    std::printf("pass_shapes_bench: %d CPUs the process may use, %d passes per shape (median and best)\n",
                counts.back(), passes);
    return bench::runPerThreadCount("pass_shapes_bench", argv[0], counts,
                                    {"--measure", checkpoint.string(), std::to_string(passes)})
               ? 0
               : 1;
}
