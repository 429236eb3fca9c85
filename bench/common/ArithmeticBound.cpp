/*
 * Counts the multiply-adds a text or vision pass needs, and measures how many per second this
 * machine reaches on matrix products of given shapes; the count divided by the rate gives a time
 * to hold a pass against. Shapes come from the model's own weight tables, grouped into a map from
 * shape to count that both halves walk. Attention is added by formula, since its cost grows with
 * pairs of tokens or patches, and productPeak doesn't time it.
 */
#include "common/ArithmeticBound.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "EmbeddingGemma2/weights/WeightStore.h"
#include "platform/concurrency/ThreadBudget.h"

namespace nimbret::bench {

namespace {

// The multiply-adds of one row through every matrix of `shapes`.
double perRow(const MatrixShapes& shapes) {
    // A matrix [r, c] costs r × c per row: [4, 3] used twice and [2, 4] once give 24 + 8 = 32.
    double sum = 0;
    for (const auto& [shape, count] : shapes)
        sum += static_cast<double>(shape[0]) * static_cast<double>(shape[1]) * count;
    return sum;
}

}  // namespace

MatrixShapes textMatrixShapes(const TextConfiguration& config) {
    const auto weights = TextModel::weightShapes(config);
    MatrixShapes shapes;
    // A new shape starts at 0, so two weights of one shape become one entry with count 2.
    for (const std::string& name : TextModel::productWeights(weights)) ++shapes[weights.at(name)];
    return shapes;
}

MatrixShapes visionMatrixShapes(const VisionDimensions& dimensions) {
    const auto tensors = visionTensorShapes(dimensions);
    MatrixShapes shapes;
    for (const std::string& name : WeightStore::matrices(tensors)) ++shapes[tensors.at(name)];
    return shapes;
}

double textMultiplyAdds(const TextConfiguration& config, std::int64_t tokens) {
    double total = perRow(textMatrixShapes(config)) * static_cast<double>(tokens);
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        // The keys all queries see: every pair, or the pairs at most a window apart.
        double pairs = static_cast<double>(tokens) * static_cast<double>(tokens);
        // The formula below holds only while the window is shorter than the text; otherwise every
        // pair is visible and n² stands.
        if (config.isSliding(layer) && config.slidingWindow < tokens) {
            const double w = static_cast<double>(config.slidingWindow);
            const double n = static_cast<double>(tokens);
            // Each token sees itself and w keys on either side, less the w(w + 1)/2 that fall off
            // each end. With n = 5 and w = 1 that is 15 − 2 = 13 pairs.
            pairs = n * (2 * w + 1) - w * (w + 1);
        }
        total += 2.0 * static_cast<double>(config.numAttentionHeads * config.headDimension(layer)) * pairs;
    }
    return total;
}

double passMultiplyAdds(const TextConfiguration& config, const std::vector<std::int64_t>& tokens) {
    double total = 0;
    // Texts are summed one by one because pairs grow with the square: in a full layer two texts of
    // 10 tokens make 200 pairs, one of 20 makes 400.
    for (const std::int64_t n : tokens) total += textMultiplyAdds(config, n);
    return total;
}

double visionMultiplyAdds(const VisionDimensions& d, std::int64_t patches) {
    const double n = static_cast<double>(patches);
    // The projection into the text model's space multiplies the soft tokens only.
    const double projection = static_cast<double>(d.output * d.hidden);
    // perRow includes the projection, so it is taken out of the per-patch cost and added back for
    // a ninth of the rows: 900 patches give 100 soft tokens.
    const double matrices = (perRow(visionMatrixShapes(d)) - projection) * n + projection * (n / 9);
    return matrices + 2.0 * static_cast<double>(d.layers * d.heads * d.headDim) * n * n;
}

double productPeak(const MatrixShapes& shapes, std::int64_t rows, int passes, c10::ScalarType type) {
    // The whole budget, however many CPUs other programs use at this instant: a request's batches compute on
    // every thread of it.
    const int threads = ThreadBudget::process().threads();
    ComputeThreads::apply(ThreadPlan{threads, threads, false});
    c10::InferenceMode inference;
    struct Product {
        at::Tensor x, weight;
        std::optional<ProductPlan> held;  // as the model holds it, from its bfloat16 checkpoint
        int repeats;
    };
    std::vector<Product> products;
    double multiplyAdds = 0;
    for (const auto& [shape, count] : shapes) {
        Product product{at::randn({rows, shape[1]}).to(type), at::randn({shape[0], shape[1]}).to(type),
                        std::nullopt, count};
        product.held = ProductPlan::held(product.weight.to(at::kBFloat16), type);
        products.push_back(std::move(product));
        multiplyAdds += static_cast<double>(rows) * static_cast<double>(shape[0] * shape[1]) * count;
    }
    // The best of the library's dense product and the one the model multiplies by.
    double best = 1e30;
    for (const bool held : {false, true}) {
        // Pass 0 is the untimed warm-up. With `passes` at 0 nothing else runs, and `best` keeps
        // its starting value.
        for (int pass = 0; pass <= passes; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            for (const Product& product : products)
                for (int r = 0; r < product.repeats; ++r) {
                    // A shape without a held plan goes through the dense product in this round
                    // too, so both rounds do the same arithmetic.
                    if (held && product.held) {
                        product.held->times(product.x);
                    } else {
                        matrixProduct(product.x, product.weight);
                    }
                }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Compares whole passes over all shapes, so the result never mixes one shape's dense
            // time with another's held time.
            if (pass > 0) best = std::min(best, seconds);
        }
    }
    return multiplyAdds / best;
}

}  // namespace nimbret::bench
