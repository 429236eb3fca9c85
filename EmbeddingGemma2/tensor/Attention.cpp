#include "EmbeddingGemma2/tensor/Attention.h"

#include <limits>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

namespace nimbret {

namespace {

// The most negative finite value of `type`; filling with float's lowest would round to −inf in bfloat16.
at::Scalar lowestFinite(at::ScalarType type) {
    switch (type) {
        case at::kBFloat16:
            return at::Scalar(static_cast<float>(std::numeric_limits<c10::BFloat16>::lowest()));
        case at::kHalf:
            return at::Scalar(static_cast<float>(std::numeric_limits<c10::Half>::lowest()));
        case at::kDouble:
            return at::Scalar(std::numeric_limits<double>::lowest());
        default:
            return at::Scalar(std::numeric_limits<float>::lowest());
    }
}

}  // namespace

at::Tensor scaledDotProductAttention(const at::Tensor& queries, const at::Tensor& keys,
                                     const at::Tensor& values, double scale, const at::Tensor& mask) {
    if (queries.dim() != 4 || keys.dim() != 4 || values.dim() != 4) {
        throw std::invalid_argument("attention takes [batch, heads, length, head dimension] tensors");
    }
    const std::int64_t batch = queries.size(0);
    const std::int64_t heads = queries.size(1);
    const std::int64_t queryLength = queries.size(2);
    const std::int64_t depth = queries.size(3);
    const std::int64_t kvHeads = keys.size(1);
    const std::int64_t keyLength = keys.size(2);
    if (kvHeads < 1 || heads % kvHeads != 0 || values.size(1) != kvHeads || values.size(2) != keyLength ||
        keys.size(0) != batch || values.size(0) != batch || keys.size(3) != depth) {
        throw std::invalid_argument("attention shapes do not agree");
    }
    const std::int64_t group = heads / kvHeads;
    // The queries of one key/value head are stacked along the length axis: [B, K, G·Lq, d].
    auto q = queries.reshape({batch, kvHeads, group * queryLength, depth});
    if (scale != 1.0) q = q * scale;
    auto scores = at::matmul(q, keys.transpose(-2, -1)).view({batch, kvHeads, group, queryLength, keyLength});
    if (mask.defined()) {
        if (mask.scalar_type() != at::kBool || mask.dim() != 4 ||
            (mask.size(1) != 1 && mask.size(1) != heads)) {
            throw std::invalid_argument("the attention mask must be boolean [B, 1 or A, Lq, Lk]");
        }
        const auto grouped = mask.size(1) == 1
                                 ? mask.unsqueeze(1)
                                 : mask.reshape({mask.size(0), kvHeads, group, mask.size(2), mask.size(3)});
        scores = scores.masked_fill(grouped.logical_not(), lowestFinite(scores.scalar_type()));
    }
    auto weights = at::softmax(scores, -1, at::kFloat).to(values.scalar_type());
    auto out = at::matmul(weights.view({batch, kvHeads, group * queryLength, keyLength}), values);
    return out.view({batch, heads, queryLength, depth});
}

at::Tensor bandMask(const at::Tensor& keyMask, std::optional<std::int64_t> window) {
    if (keyMask.dim() != 2) throw std::invalid_argument("the key mask must be [B, L]");
    const std::int64_t length = keyMask.size(1);
    auto keys = keyMask.to(at::kBool).view({keyMask.size(0), 1, 1, length});
    if (!window) return keys;
    const auto positions = at::arange(length, at::TensorOptions().dtype(at::kLong));
    const auto band = (positions.unsqueeze(1) - positions.unsqueeze(0)).abs().le(*window);
    return keys.logical_and(band.view({1, 1, length, length}));
}

}  // namespace nimbret
