#pragma once

#include <cstdint>
#include <vector>

#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/TextConfiguration.h"

namespace nimbret::bench {

// The multiply-adds the text model needs for one text of `tokens` tokens on its own, without padding: each
// token through every matrix of the model but the embedding table (which is only looked up), and the two
// products of attention (scores and weighted values) of each layer over the keys each query sees (all of
// the text's keys in a full layer, those within the window in a sliding one).
double textMultiplyAdds(const TextConfiguration& config, std::int64_t tokens);

// The same for a forward pass over texts of the given token counts.
double passMultiplyAdds(const TextConfiguration& config, const std::vector<std::int64_t>& tokens);

// The matrix-product peak of this machine at the model's shapes in the element type `type` (the network's
// working type), in multiply-adds per second: one pass multiplies `rows` rows of random values by every
// distinct matrix shape of the model (as often as a forward pass uses it), once through the library's dense
// product and once through the product the model multiplies by (the matrices packed as the model holds
// them), on every thread of the process's budget (ThreadBudget); the best of `passes` passes of either
// (after one warm-up) counts.
double productPeak(const TextConfiguration& config, std::int64_t rows, int passes, c10::ScalarType type);

}  // namespace nimbret::bench
