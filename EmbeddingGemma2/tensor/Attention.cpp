#include "EmbeddingGemma2/tensor/Attention.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

namespace nimbret {

namespace {

// Scores of one block of queries are at most this many elements (64 MiB in float32), so long contexts
// never hold a whole [B, A, L, L] score tensor.
constexpr std::int64_t kBlockScores = std::int64_t{1} << 24;

// The most negative finite value of `type`; filling with float's lowest would round to −inf in bfloat16.
// Softmax over the last axis in 32-bit floats, in the usual stable form. at::softmax of the Debian libtorch
// build runs a scalar loop on the CPU, some 25 times slower than these three vectorised passes, which made it
// the bulk of a long sequence's attention.
at::Tensor softmaxLastAxis(const at::Tensor& scores) {
    const at::Tensor x = scores.to(at::kFloat);
    at::Tensor e = (x - std::get<0>(x.max(-1, true))).exp_();
    return e.div_(e.sum(-1, true));
}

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
                                     const at::Tensor& values, double scale, const at::Tensor& mask,
                                     std::optional<std::int64_t> window) {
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
    at::Tensor grouped;  // the mask as [B or 1, K or 1, G or 1, Lq or 1, Lk]
    if (mask.defined()) {
        if (mask.scalar_type() != at::kBool || mask.dim() != 4 ||
            (mask.size(1) != 1 && mask.size(1) != heads)) {
            throw std::invalid_argument("the attention mask must be boolean [B, 1 or A, Lq, Lk]");
        }
        grouped = mask.size(1) == 1
                      ? mask.unsqueeze(1)
                      : mask.reshape({mask.size(0), kvHeads, heads / kvHeads, mask.size(2), mask.size(3)});
    }
    const std::int64_t group = heads / kvHeads;
    // The queries of one key/value head are stacked along the length axis, [B, K, G·Lq, d], so each
    // key/value head is read once by one batched product and never copied per query head.
    auto q = queries.view({batch, kvHeads, group, queryLength, depth});
    if (scale != 1.0) q = q * scale;
    const auto keysT = keys.transpose(-2, -1);
    if (window && (*window < 0 || queryLength != keyLength)) {
        throw std::invalid_argument("a window needs self-attention and a non-negative width");
    }
    // Query blocks bound the scores held at once. With a window, a block of queries reads only the keys
    // within the window of one of its queries, and the band is applied block by block, so no [L, L] mask is
    // ever made.
    std::int64_t block = queryLength;
    if (window) block = std::clamp<std::int64_t>(2 * *window, 64, 1024);
    while (block > 1 &&
           batch * heads * block * std::min(keyLength, window ? block + 2 * *window : keyLength) >
               kBlockScores) {
        block /= 2;
    }
    block = std::min(block, queryLength);
    std::vector<at::Tensor> outputs;
    for (std::int64_t begin = 0; begin < queryLength; begin += block) {
        const std::int64_t rows = std::min(block, queryLength - begin);
        const std::int64_t first = window ? std::max<std::int64_t>(0, begin - *window) : 0;
        const std::int64_t last = window ? std::min(keyLength, begin + rows + *window) : keyLength;
        const auto qb = q.narrow(3, begin, rows).reshape({batch, kvHeads, group * rows, depth});
        auto scores = at::matmul(qb, keysT.narrow(-1, first, last - first))
                          .view({batch, kvHeads, group, rows, last - first});
        at::Tensor seen;
        if (grouped.defined()) {
            seen = grouped.size(3) == 1 ? grouped : grouped.narrow(3, begin, rows);
            if (grouped.size(4) != 1) seen = seen.narrow(4, first, last - first);
        }
        if (window) {
            const auto queryPositions = at::arange(begin, begin + rows, at::TensorOptions().dtype(at::kInt));
            const auto keyPositions = at::arange(first, last, at::TensorOptions().dtype(at::kInt));
            const auto band = (queryPositions.unsqueeze(1) - keyPositions.unsqueeze(0)).abs().le(*window);
            seen = seen.defined() ? seen.logical_and(band) : band;
        }
        if (seen.defined())
            scores = scores.masked_fill(seen.logical_not(), lowestFinite(scores.scalar_type()));
        const auto weights = softmaxLastAxis(scores).to(values.scalar_type());
        outputs.push_back(at::matmul(weights.view({batch, kvHeads, group * rows, last - first}),
                                     values.narrow(2, first, last - first))
                              .view({batch, kvHeads, group, rows, depth}));
    }
    const auto out = outputs.size() == 1 ? outputs.front() : at::cat(outputs, 3);
    return out.view({batch, heads, queryLength, depth});
}

at::Tensor bandMask(const at::Tensor& keyMask, std::optional<std::int64_t> window) {
    if (keyMask.dim() != 2) throw std::invalid_argument("the key mask must be [B, L]");
    const std::int64_t length = keyMask.size(1);
    auto keys = keyMask.to(at::kBool).view({keyMask.size(0), 1, 1, length});
    if (!window) return keys;
    const auto band =
        at::ones({length, length}, at::TensorOptions().dtype(at::kBool)).triu(-*window).tril(*window);
    return keys.logical_and(band.view({1, 1, length, length}));
}

}  // namespace nimbret
