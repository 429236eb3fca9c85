#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/text/TextConfiguration.h"
#include "EmbeddingGemma2/vision/VisionModel.h"

namespace nimbret::bench {

// The matrices [r, c] a row of a pass's input goes through, by shape, with how often a pass uses each.
using MatrixShapes = std::map<std::vector<std::int64_t>, int>;

// The text model's: every matrix of the model but the embedding table (which is only looked up).
MatrixShapes textMatrixShapes(const TextConfiguration& config);

// The vision tower's: every matrix it has.
MatrixShapes visionMatrixShapes(const VisionDimensions& dimensions);

// The multiply-adds the text model needs for one text of `tokens` tokens on its own, without padding: each
// token through every matrix of textMatrixShapes, and the two products of attention (scores and weighted
// values) of each layer over the keys each query sees (all of the text's keys in a full layer, those within
// the window in a sliding one).
double textMultiplyAdds(const TextConfiguration& config, std::int64_t tokens);

// The same for a forward pass over texts of the given token counts.
double passMultiplyAdds(const TextConfiguration& config, const std::vector<std::int64_t>& tokens);

// The multiply-adds of the vision tower's pass over a picture of `patches` patches: each patch through
// the patch embedding and every layer's matrices, each soft token (one per 3 × 3 patches) through the
// projection into the text model's space, and the two products of attention of each layer, where every
// patch sees every patch.
double visionMultiplyAdds(const VisionDimensions& dimensions, std::int64_t patches);

// The matrix-product peak of this machine at `shapes` in the element type `type` (the network's working
// type), in multiply-adds per second: one pass multiplies `rows` rows of random values by every shape (as
// often as a forward pass uses it), once through the library's dense product and once through the product
// the model multiplies by (the matrices held as the model holds them), on every thread of the process's
// budget (ThreadBudget); the best of `passes` passes of either (after one warm-up) counts.
double productPeak(const MatrixShapes& shapes, std::int64_t rows, int passes, c10::ScalarType type);

}  // namespace nimbret::bench
