#include "ArithmeticBound.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <omp.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/TextModel.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/system/LibraryThreads.h"

namespace nimbret::bench {

namespace {

// The matrices a token goes through, by shape, with how often a pass uses each shape.
std::map<std::vector<std::int64_t>, int> matrixShapes(const TextConfiguration& config) {
    const auto weights = TextModel::weightShapes(config);
    std::map<std::vector<std::int64_t>, int> shapes;
    for (const std::string& name : TextModel::productWeights(weights)) ++shapes[weights.at(name)];
    return shapes;
}

}  // namespace

double textMultiplyAdds(const TextConfiguration& config, std::int64_t tokens) {
    double perToken = 0;
    for (const auto& [shape, count] : matrixShapes(config))
        perToken += static_cast<double>(shape[0]) * static_cast<double>(shape[1]) * count;
    double total = perToken * static_cast<double>(tokens);
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        // The keys all queries see: every pair, or the pairs at most a window apart.
        double pairs = static_cast<double>(tokens) * static_cast<double>(tokens);
        if (config.isSliding(layer) && config.slidingWindow < tokens) {
            const double w = static_cast<double>(config.slidingWindow);
            const double n = static_cast<double>(tokens);
            pairs = n * (2 * w + 1) - w * (w + 1);
        }
        total += 2.0 * static_cast<double>(config.numAttentionHeads * config.headDimension(layer)) * pairs;
    }
    return total;
}

double passMultiplyAdds(const TextConfiguration& config, const std::vector<std::int64_t>& tokens) {
    double total = 0;
    for (const std::int64_t n : tokens) total += textMultiplyAdds(config, n);
    return total;
}

double productPeak(const TextConfiguration& config, std::int64_t rows, int passes, c10::ScalarType type) {
    // The whole budget, however many CPUs other programs use at this instant: a request's batches compute on
    // every thread of it.
    ComputeThreads::apply();
    const int threads = ThreadBudget::process().threads();
    ::omp_set_num_threads(threads);
    setBlasThreads(threads);
    c10::InferenceMode inference;
    std::vector<std::pair<at::Tensor, at::Tensor>> products;
    // The packed copies the model multiplies by where it holds them (bfloat16 with fast kernels).
    std::vector<std::optional<PrepackedMatrix>> packed;
    std::vector<int> repeats;
    double multiplyAdds = 0;
    for (const auto& [shape, count] : matrixShapes(config)) {
        products.emplace_back(at::randn({rows, shape[1]}).to(type), at::randn({shape[0], shape[1]}).to(type));
        packed.push_back(PrepackedMatrix::of(products.back().second));
        repeats.push_back(count);
        multiplyAdds += static_cast<double>(rows) * static_cast<double>(shape[0] * shape[1]) * count;
    }
    double best = 1e30;
    for (int pass = 0; pass <= passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < products.size(); ++i)
            for (int r = 0; r < repeats[i]; ++r) {
                if (packed[i]) {
                    packed[i]->times(products[i].first);
                } else {
                    matrixProduct(products[i].first, products[i].second);
                }
            }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (pass > 0) best = std::min(best, seconds);
    }
    return multiplyAdds / best;
}

}  // namespace nimbret::bench
