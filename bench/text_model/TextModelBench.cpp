// Tokens per second of the text model's forward pass on batches of 8 texts × 512 tokens, for a
// configuration of about 240 M parameters (H = 512, vocabulary 262,144, 24 layers, intermediate 2048), with
// bfloat16 and with 4-bit weights, as a fraction of the machine's matrix-product peak in the type the
// model computes in: bfloat16 where the processor multiplies it fast, 32-bit floats otherwise, as the
// engine loads it.
//
//     build/bin/text_model_bench [--benchmark_filter=...]
//
// The peak is measured beside the model, between its passes, so that both see the same load of the
// machine: one "product pass" runs every dense product of a forward pass with the shapes the model
// multiplies (4,096 rows by each of its matrices, each as often as a pass does), on the same thread
// count, after a warm-up. The best of the repeated product passes is the peak, and the best of the model's
// passes is set against it; on a busy machine the best of several runs is the one least disturbed by
// other work. The mean passes are printed beside. The separate matmul benchmarks measure one large
// product ([4096, 512] × [512, 2048] and back) in bfloat16 and float32 for reference.
//
// The 4-bit product is measured on one of the model's matrices ([2048, 512]) for 16 to 4,096 rows, on the
// route (ProductPlan) the engine's store takes for it on this processor.
//
// The checkpoints are written to a temporary folder at start (random weights; about 0.5 GB and 0.15 GB).
// Every figure is measured with the network's compute thread count (NIMBRET_THREADS or the CPUs the
// process may use). The benchmark runs itself with OMP_WAIT_POLICY=PASSIVE unless the variable is set.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace {

using nimbret::TextConfiguration;
using nimbret::TextModel;

constexpr std::int64_t kBatch = 8;
constexpr std::int64_t kLength = 512;

// The type the model computes in, as the engine chooses it.
bool computesInFloat() {
    return !nimbret::fastBFloat16Products();
}
at::ScalarType workingType() {
    return computesInFloat() ? at::kFloat : at::kBFloat16;
}

std::int64_t parameterCount(const TextConfiguration& config) {
    std::int64_t total = 0;
    for (const auto& [name, shape] : TextModel::weightShapes(config)) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        total += n;
    }
    return total;
}

// Matrix-product FLOPs of one forward pass of B × L tokens: every linear map (each token meets every
// matrix except the embedding table, which is only looked up) and the two attention products, counted over
// all L keys as they are computed.
double forwardFlops(const TextConfiguration& config, std::int64_t batch, std::int64_t length) {
    double perToken = 0;
    for (const auto& [name, shape] : TextModel::weightShapes(config)) {
        if (shape.size() == 2 && name != "embed_tokens.weight") perToken += 2.0 * shape[0] * shape[1];
    }
    for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
        perToken += 2.0 * 2.0 * length * config.headDimension(i) * config.numAttentionHeads;
    }
    return perToken * batch * length;
}

struct Fixture {
    nimbret::testsupport::TemporaryFolder folder;
    TextConfiguration config = nimbret::testsupport::benchTextConfiguration();
    std::map<std::string, std::unique_ptr<TextModel>> models;
    std::vector<std::vector<std::int64_t>> ids, mask;

    Fixture() {
        const auto start = std::chrono::steady_clock::now();
        nimbret::testsupport::writeTextCheckpoint(
            folder / "bf16", config, nimbret::testsupport::TextCheckpointOptions().withDtype(at::kBFloat16));
        nimbret::testsupport::writeTextCheckpoint(
            folder / "affine4", config,
            nimbret::testsupport::TextCheckpointOptions().withQuantize(4).withDtype(at::kBFloat16));
        models["bf16"] = std::make_unique<TextModel>(folder / "bf16", computesInFloat());
        models["affine4"] = std::make_unique<TextModel>(folder / "affine4", computesInFloat());
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("text model: %.1f M parameters, checkpoints written and loaded in %.1f s, %d threads\n",
                    parameterCount(config) / 1e6, seconds, nimbret::ThreadBudget::process().threads());
        at::manual_seed(2);
        const auto tokens = at::randint(1, config.vocabSize, {kBatch, kLength}, at::kLong);
        for (std::int64_t b = 0; b < kBatch; ++b) {
            ids.emplace_back(tokens[b].data_ptr<std::int64_t>(),
                             tokens[b].data_ptr<std::int64_t>() + kLength);
            mask.emplace_back(kLength, 1);
        }
    }
};

Fixture& fixture() {
    static Fixture* instance = new Fixture();
    return *instance;
}

std::map<std::string, double> achieved;  // FLOP/s per benchmark, for the closing summary

// Times `body` over the benchmark's iterations and records the achieved FLOP/s under `key`.
template <class Body>
void timed(benchmark::State& state, const std::string& key, double flopsPerIteration, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["FLOP/s"] =
        benchmark::Counter(flopsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
    achieved[key] = flopsPerIteration * static_cast<double>(state.iterations()) / seconds;
}

// The peak: the products the model is made of, [4096, 512] × [512, 2048] (and the same transposed back).
void matmulPeak(benchmark::State& state, at::ScalarType type, const std::string& key) {
    c10::InferenceMode inference;
    const auto x = at::randn({kBatch * kLength, 512}).to(type);
    const auto w = at::randn({2048, 512}).to(type);
    const auto y = at::randn({kBatch * kLength, 2048}).to(type);
    timed(state, key, 2 * 2.0 * kBatch * kLength * 512 * 2048, [&] {
        benchmark::DoNotOptimize(at::linear(x, w));
        benchmark::DoNotOptimize(at::linear(y, w.t()));
    });
}

void BM_MatmulBF16(benchmark::State& state) {
    matmulPeak(state, at::kBFloat16, "matmul bf16");
}
void BM_MatmulF32(benchmark::State& state) {
    matmulPeak(state, at::kFloat, "matmul f32");
}

// The dense products of one forward pass of kBatch × kLength tokens: x [B·L, in] times every matrix
// [out, in] of the model but the embedding table, as many times as a pass multiplies by a matrix of that
// shape.
struct ProductPass {
    std::vector<std::pair<at::Tensor, at::Tensor>> products;  // input, matrix, one per distinct shape
    std::vector<int> repeats;
    double flops = 0;

    explicit ProductPass(const TextConfiguration& config) {
        std::map<std::vector<std::int64_t>, int> shapes;
        for (const auto& [name, shape] : TextModel::weightShapes(config))
            if (shape.size() == 2 && name != "embed_tokens.weight") ++shapes[shape];
        for (const auto& [shape, count] : shapes) {
            products.emplace_back(at::randn({kBatch * kLength, shape[1]}).to(workingType()),
                                  at::randn({shape[0], shape[1]}).to(workingType()));
            repeats.push_back(count);
            flops += 2.0 * kBatch * kLength * shape[0] * shape[1] * count;
        }
    }

    // Seconds of one pass through the model's products.
    double run() const {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < products.size(); ++i)
            for (int r = 0; r < repeats[i]; ++r)
                benchmark::DoNotOptimize(nimbret::matrixProduct(products[i].first, products[i].second));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

struct Passes {
    double best = 1e30, total = 0;
    std::int64_t count = 0;
    void add(double seconds) {
        best = std::min(best, seconds);
        total += seconds;
        ++count;
    }
    double mean() const { return total / static_cast<double>(count); }
};

std::map<std::string, Passes> modelPasses, peakPasses;  // per format

// Each iteration is one forward pass; between passes (outside the timed part) one product pass measures
// the peak under the same load of the machine.
void forward(benchmark::State& state, const std::string& format) {
    auto& f = fixture();
    const auto& model = *f.models.at(format);
    const double flops = forwardFlops(f.config, kBatch, kLength);
    c10::InferenceMode inference;
    const ProductPass peak(f.config);
    model.encode(f.ids, f.mask, 768);  // warm the buffer cache
    peak.run();
    Passes& passes = modelPasses[format];
    Passes& peaks = peakPasses[format];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.encode(f.ids, f.mask, 768).embeddings);
        passes.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        peaks.add(peak.run());
        state.ResumeTiming();
    }
    achieved[format] = flops / passes.best;
    achieved[format + " peak"] = peak.flops / peaks.best;
    achieved[format + " mean"] = flops / passes.mean();
    achieved[format + " mean peak"] = peak.flops / peaks.mean();
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(kBatch * kLength),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// The 4-bit product of x [rows, 512] by a [2048, 512] matrix, on the route of the engine's store.
const char* routeName(nimbret::ProductPlan::Route route) {
    return route == nimbret::ProductPlan::Route::expandedBlocked ? "expanded into the blocked layout"
                                                                 : "expanded plain";
}

nimbret::ProductPlan::Route quantizedRoute;

void BM_QuantizedProduct(benchmark::State& state) {
    c10::InferenceMode inference;
    const std::int64_t rows = state.range(0);
    const auto plan = nimbret::ProductPlan::quantized(
        nimbret::quantize(at::randn({2048, 512}).to(at::kBFloat16), 4, 64), 4, 64, workingType());
    quantizedRoute = plan.route();
    const auto x = at::randn({rows, 512}).to(workingType());
    timed(state, "4-bit " + std::to_string(rows), 2.0 * rows * 512 * 2048,
          [&] { benchmark::DoNotOptimize(plan.times(x)); });
}

void BM_TextModelBF16(benchmark::State& state) {
    forward(state, "bf16");
}
void BM_TextModelAffine4(benchmark::State& state) {
    forward(state, "affine4");
}

}  // namespace

BENCHMARK(BM_MatmulBF16)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MatmulF32)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QuantizedProduct)
    ->Arg(16)
    ->Arg(64)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_TextModelBF16)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_TextModelAffine4)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

int main(int argc, char** argv) {
    nimbret::testsupport::runWithPassiveWaits(argv);
    nimbret::ComputeThreads::apply();  // the peak and the model run with the network's thread count
    std::printf("OMP_WAIT_POLICY=%s, %d compute threads\n", std::getenv("OMP_WAIT_POLICY"),
                nimbret::ThreadBudget::process().threads());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (achieved.count("matmul f32"))
        std::printf("matmul f32: %.3f TFLOP/s\n", achieved["matmul f32"] / 1e12);
    if (achieved.count("matmul bf16"))
        std::printf("matmul bf16: %.3f TFLOP/s\n", achieved["matmul bf16"] / 1e12);
    for (const std::int64_t rows : {16, 64, 4096}) {
        const std::string key = "4-bit " + std::to_string(rows);
        if (!achieved.count(key)) continue;
        std::printf("4-bit product, %4lld rows x [2048, 512]: %.3f TFLOP/s, %s\n",
                    static_cast<long long>(rows), achieved[key] / 1e12, routeName(quantizedRoute));
    }
    const double passFlops = forwardFlops(nimbret::testsupport::benchTextConfiguration(), kBatch, kLength);
    for (const std::string format : {"bf16", "affine4"}) {
        if (!achieved.count(format)) continue;
        const double rate = achieved[format];
        const double peak = achieved[format + " peak"];
        std::printf(
            "text model %-8s %8.0f tokens/s, %.3f TFLOP/s, %.0f%% of the %s product peak measured beside "
            "it "
            "(%.3f TFLOP/s at the model's shapes, %d threads; target %d%%); best of %lld passes "
            "(batch %lld x %lld tokens)\n",
            format.c_str(), rate / passFlops * kBatch * kLength, rate / 1e12, 100 * rate / peak,
            computesInFloat() ? "float32" : "bf16", peak / 1e12, nimbret::ThreadBudget::process().threads(),
            format == "bf16" ? 60 : 50, static_cast<long long>(modelPasses[format].count),
            static_cast<long long>(kBatch), static_cast<long long>(kLength));
        const double meanRate = achieved[format + " mean"];
        const double meanPeak = achieved[format + " mean peak"];
        std::printf(
            "                    mean passes: %8.0f tokens/s, %.3f TFLOP/s, %.0f%% of the mean product "
            "pass (%.3f TFLOP/s)\n",
            meanRate / passFlops * kBatch * kLength, meanRate / 1e12, 100 * meanRate / meanPeak,
            meanPeak / 1e12);
    }
    return 0;
}
