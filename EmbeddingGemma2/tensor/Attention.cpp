#include "EmbeddingGemma2/tensor/Attention.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include "EmbeddingGemma2/tensor/ElementAccess.h"

namespace nimbret {

namespace {

// Scores of one block of queries are at most this many elements (64 MiB in float32), so long contexts
// never hold a whole [B, A, L, L] score tensor.
constexpr std::int64_t kBlockScores = std::int64_t{1} << 24;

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

struct SoftmaxJob {
    std::int64_t rowsPerBatch = 0;  // K · G · rows: the score rows of one batch entry
    std::int64_t blockRows = 0;     // query rows of the block
    std::int64_t keys = 0;          // scores per row
    std::int64_t firstQuery = 0;    // position of the block's first query
    std::int64_t firstKey = 0;      // position of the first key of the scores
    std::int64_t window = -1;       // −1: no band
    // [B, keyBiasStride]: 0 for a key that may be seen, −∞ for one that may not, from firstKey on; or null
    const float* keyBias = nullptr;
    std::int64_t keyBiasStride = 0;
};

// Score rows [from, to), in place: the keys a query may not see get weight 0 (as the most negative score
// would), the others the softmax of their scores in 32-bit floats; a row that sees no key averages the
// keys of its band (all its keys without a window), as when every score there is the most negative one.
template <class T>
NIMBRET_KERNEL void softmaxRows(T* scores, std::int64_t from, std::int64_t to, const SoftmaxJob& job,
                                float* buffer) {
    const std::int64_t n = job.keys;
    for (std::int64_t r = from; r < to; ++r) {
        T* row = scores + r * n;
        const std::int64_t b = r / job.rowsPerBatch;
        const std::int64_t query = job.firstQuery + r % job.blockRows;
        std::int64_t lo = 0, hi = n;
        if (job.window >= 0) {
            lo = std::max<std::int64_t>(0, query - job.window - job.firstKey);
            hi = std::min<std::int64_t>(n, query + job.window + 1 - job.firstKey);
        }
        // Weights outside [lo, hi) are 0; inside, the keys of the mask (every key without one) count: a
        // hidden key's score plus −∞ is −∞, whose exponential is 0.
        const float* bias = job.keyBias ? job.keyBias + b * job.keyBiasStride : nullptr;
        const float none = -std::numeric_limits<float>::infinity();
        float high = none;
        if (bias) {
#pragma omp simd reduction(max : high)
            for (std::int64_t j = lo; j < hi; ++j) high = std::max(high, Element<T>::load(row[j]) + bias[j]);
        } else {
#pragma omp simd reduction(max : high)
            for (std::int64_t j = lo; j < hi; ++j) high = std::max(high, Element<T>::load(row[j]));
        }
        if (high == none) {
            // No key to see (or only infinitely negative scores, which the network never makes).
            const T uniform = Element<T>::store(1.0f / static_cast<float>(hi - lo));
            for (std::int64_t j = 0; j < n; ++j)
                row[j] = j >= lo && j < hi ? uniform : Element<T>::store(0.0f);
            continue;
        }
        float sum = 0;
        if (bias) {
#pragma omp simd reduction(+ : sum)
            for (std::int64_t j = lo; j < hi; ++j) {
                const float e = vectormath::exponential(Element<T>::load(row[j]) + bias[j] - high);
                buffer[j] = e;
                sum += e;
            }
        } else {
#pragma omp simd reduction(+ : sum)
            for (std::int64_t j = lo; j < hi; ++j) {
                const float e = vectormath::exponential(Element<T>::load(row[j]) - high);
                buffer[j] = e;
                sum += e;
            }
        }
        const float inverse = 1.0f / sum;
        const T zero = Element<T>::store(0.0f);
        for (std::int64_t j = 0; j < lo; ++j) row[j] = zero;
#pragma omp simd
        for (std::int64_t j = lo; j < hi; ++j) row[j] = Element<T>::store(buffer[j] * inverse);
        for (std::int64_t j = hi; j < n; ++j) row[j] = zero;
    }
}

NIMBRET_VECTOR_CLONES void softmaxRowsFloat(float* scores, std::int64_t from, std::int64_t to,
                                            const SoftmaxJob& job, float* buffer) {
    softmaxRows(scores, from, to, job, buffer);
}

NIMBRET_VECTOR_CLONES void softmaxRowsBFloat16(std::uint16_t* scores, std::int64_t from, std::int64_t to,
                                               const SoftmaxJob& job, float* buffer) {
    softmaxRows(scores, from, to, job, buffer);
}

inline void softmaxRowsOf(float* s, std::int64_t from, std::int64_t to, const SoftmaxJob& job,
                          float* buffer) {
    softmaxRowsFloat(s, from, to, job, buffer);
}
inline void softmaxRowsOf(std::uint16_t* s, std::int64_t from, std::int64_t to, const SoftmaxJob& job,
                          float* buffer) {
    softmaxRowsBFloat16(s, from, to, job, buffer);
}

// The softmax of contiguous `scores` [B, K, G, rows, keys] over keys, in place.
void maskedSoftmax(at::Tensor& scores, SoftmaxJob job) {
    RECORD_FUNCTION("nimbret::masked_softmax", std::vector<c10::IValue>());
    job.rowsPerBatch = scores.numel() / scores.size(0) / job.keys;
    dispatchWorkingType(scores.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        T* data = static_cast<T*>(scores.data_ptr());
        const std::int64_t rows = scores.numel() / job.keys;
        at::parallel_for(0, rows, std::max<std::int64_t>(1, 8192 / job.keys),
                         [&](std::int64_t from, std::int64_t to) {
                             std::vector<float> buffer(static_cast<std::size_t>(job.keys));
                             softmaxRowsOf(data, from, to, job, buffer.data());
                         });
    });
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
    // The usual mask, one row of keys per batch entry ([B, 1, 1, Lk]), is read by the softmax itself, as
    // 0 or −∞ added to each score.
    at::Tensor keyBias;
    if (mask.defined() && mask.size(1) == 1 && mask.size(2) == 1 && mask.size(3) == keyLength &&
        (mask.size(0) == batch || mask.size(0) == 1)) {
        const auto keys = mask.expand({batch, 1, 1, keyLength}).reshape({batch, keyLength});
        keyBias = at::zeros({batch, keyLength}, at::TensorOptions(at::kFloat))
                      .masked_fill_(keys.logical_not(), -std::numeric_limits<float>::infinity());
    }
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
        SoftmaxJob job;
        job.blockRows = rows;
        job.keys = last - first;
        job.firstQuery = begin;
        job.firstKey = first;
        job.window = window ? *window : -1;
        if (keyBias.defined()) {
            job.keyBias = keyBias.data_ptr<float>() + first;
            job.keyBiasStride = keyLength;
        } else if (grouped.defined()) {
            // Any other mask is applied as the most negative score before the softmax.
            at::Tensor seen = grouped.size(3) == 1 ? grouped : grouped.narrow(3, begin, rows);
            if (grouped.size(4) != 1) seen = seen.narrow(4, first, last - first);
            scores.masked_fill_(seen.logical_not(), lowestFinite(scores.scalar_type()));
        }
        maskedSoftmax(scores, job);
        const auto weights =
            scores.scalar_type() == values.scalar_type() ? scores : scores.to(values.scalar_type());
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
