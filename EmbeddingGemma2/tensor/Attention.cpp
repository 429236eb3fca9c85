#include "EmbeddingGemma2/tensor/Attention.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include "EmbeddingGemma2/tensor/ElementAccess.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/PanelMatrix.h"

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

// Where the score rows of one product lie. A product's scores are [entries, rows, keys]; global entry e
// (firstEntry + the entry's index) belongs to batch entry e / (K · blocks) and, with blocks, to query block
// e % blocks; its rows are queries, each query's G heads side by side (row = query · G + head).
struct SoftmaxJob {
    std::int64_t firstEntry = 0;       // global index of the product's first entry
    std::int64_t entriesPerBatch = 0;  // K · blocks: the entries of one batch entry
    std::int64_t blocks = 1;           // query blocks per key/value head (sliding windows), else 1
    std::int64_t rowsPerEntry = 0;     // query rows · G
    std::int64_t groups = 1;           // G: query heads per key/value head
    std::int64_t keys = 0;             // scores per row
    std::int64_t firstQuery = 0;       // position of the first query of an entry's first block
    std::int64_t blockQueries = 0;     // queries per block, or 0: each entry reads every key
    std::int64_t keyShift = 0;         // with blocks, a block's first key is its first query minus this
    std::int64_t queryLength = 0;      // queries at or past it are padding: their rows become 0
    std::int64_t keyLength = 0;        // the real keys, 0 … keyLength − 1
    std::int64_t window = -1;          // −1: no band
    // [B, keyLength]: 0 for a key that may be seen, −∞ for one that may not; or null
    const float* keyBias = nullptr;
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
        const std::int64_t entry = job.firstEntry + r / job.rowsPerEntry;
        const std::int64_t b = entry / job.entriesPerBatch;
        const std::int64_t blockStart = job.firstQuery + entry % job.blocks * job.blockQueries;
        const std::int64_t query = blockStart + r % job.rowsPerEntry / job.groups;
        const std::int64_t firstKey = job.blockQueries > 0 ? blockStart - job.keyShift : 0;
        // The real keys, then the band around the query.
        std::int64_t lo = std::max<std::int64_t>(0, -firstKey);
        std::int64_t hi = std::min<std::int64_t>(n, job.keyLength - firstKey);
        if (job.window >= 0) {
            lo = std::max<std::int64_t>(lo, query - job.window - firstKey);
            hi = std::min<std::int64_t>(hi, query + job.window + 1 - firstKey);
        }
        const T zero = Element<T>::store(0.0f);
        if (query >= job.queryLength || lo >= hi) {
            for (std::int64_t j = 0; j < n; ++j) row[j] = zero;
            continue;
        }
        // Weights outside [lo, hi) are 0; inside, the keys of the mask (every key without one) count: a
        // hidden key's score plus −∞ is −∞, whose exponential is 0.
        // The bias of key firstKey + j, for j in [lo, hi); firstKey itself may lie before the first key.
        const float* bias = job.keyBias ? job.keyBias + b * job.keyLength : nullptr;
        const float none = -std::numeric_limits<float>::infinity();
        float high = none;
        if (bias) {
#pragma omp simd reduction(max : high)
            for (std::int64_t j = lo; j < hi; ++j)
                high = std::max(high, Element<T>::load(row[j]) + bias[firstKey + j]);
        } else {
#pragma omp simd reduction(max : high)
            for (std::int64_t j = lo; j < hi; ++j) high = std::max(high, Element<T>::load(row[j]));
        }
        if (high == none) {
            // No key to see (or only infinitely negative scores, which the network never makes).
            const T uniform = Element<T>::store(1.0f / static_cast<float>(hi - lo));
            for (std::int64_t j = 0; j < n; ++j) row[j] = j >= lo && j < hi ? uniform : zero;
            continue;
        }
        float sum = 0;
        if (bias) {
#pragma omp simd reduction(+ : sum)
            for (std::int64_t j = lo; j < hi; ++j) {
                const float e = vectormath::exponential(Element<T>::load(row[j]) + bias[firstKey + j] - high);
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

// The softmax of contiguous `scores` [entries, rows, keys] over keys, in place.
void maskedSoftmax(at::Tensor& scores, const SoftmaxJob& job) {
    RECORD_FUNCTION("nimbret::masked_softmax", std::vector<c10::IValue>());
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

// Score rows of one block of float attention: a few tens of rows, so that a block's scores (a row of 2,400
// keys is 9.6 KB) stay in the second-level cache of the core that computes them.
constexpr std::int64_t kAttentionBlockRows = 24;

// Float attention over every key, block by block: `queries` [E, R, d] (R = queries · G, as the scores'
// rows), `keys` and `values` [E, Lk, d], all contiguous; the result goes to the rows of `out` [E, R, d]
// (contiguous). Each block of rows of one entry goes from its scores through the softmax to its weighted
// values on one thread of the team, so that its scores never leave that core's cache: a product of whole
// entries writes tens of megabytes of scores, which the softmax and the values' product each read from
// memory again. The keys and the values' transpose are held as panel matrices, whose products multiply by
// their transpose.
void attendInBlocks(const at::Tensor& queries, const at::Tensor& keys, const at::Tensor& values,
                    at::Tensor& out, const SoftmaxJob& job) {
    RECORD_FUNCTION("nimbret::blocked_attention", std::vector<c10::IValue>());
    const std::int64_t entries = queries.size(0), rows = queries.size(1), depth = queries.size(2);
    std::vector<std::optional<PanelMatrix>> keyPanels(static_cast<std::size_t>(entries));
    std::vector<std::optional<PanelMatrix>> valuePanels(static_cast<std::size_t>(entries));
    at::parallel_for(0, 2 * entries, 1, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t item = from; item < to; ++item) {
            const std::size_t e = static_cast<std::size_t>(item / 2);
            if (item % 2 == 0) {
                keyPanels[e] = PanelMatrix::of(keys[item / 2]);
            } else {
                valuePanels[e] = PanelMatrix::of(values[item / 2].t());
            }
        }
    });
    // Whole queries to a block: the softmax finds each row's query from the row's place in its block.
    const std::int64_t blockRows = std::max<std::int64_t>(1, kAttentionBlockRows / job.groups) * job.groups;
    const std::int64_t blocks = (rows + blockRows - 1) / blockRows;
    float* q = queries.data_ptr<float>();
    float* o = out.data_ptr<float>();
    at::parallel_for(0, entries * blocks, 1, [&](std::int64_t from, std::int64_t to) {
        // The blocks' own steps are not recorded apart: their time is attention's.
        const at::RecordFunctionGuard unrecorded(false);
        std::vector<float> buffer(static_cast<std::size_t>(job.keys));
        for (std::int64_t unit = from; unit < to; ++unit) {
            const std::int64_t e = unit / blocks;
            const std::int64_t first = unit % blocks * blockRows;
            const std::int64_t count = std::min(blockRows, rows - first);
            const at::Tensor block =
                at::from_blob(q + (e * rows + first) * depth, {count, depth}, at::kFloat);
            at::Tensor scores = keyPanels[static_cast<std::size_t>(e)]->times(block);
            SoftmaxJob blockJob = job;
            blockJob.firstEntry = e;
            blockJob.firstQuery = first / job.groups;
            blockJob.rowsPerEntry = count;
            softmaxRowsOf(scores.data_ptr<float>(), 0, count, blockJob, buffer.data());
            const at::Tensor weighted = valuePanels[static_cast<std::size_t>(e)]->times(scores);
            std::memcpy(o + (e * rows + first) * depth, weighted.data_ptr<float>(),
                        static_cast<std::size_t>(count * depth) * sizeof(float));
        }
    });
}

// The windows of the blocks of `blockQueries` queries, of the keys and of the values together: for each
// of the two, rows [E, L, d] (contiguous) with `blocks` blocks per entry give [E · blocks, blockQueries +
// 2 · shift, d], where window j of entry e holds the rows from position j · blockQueries − shift on, zero
// where a position lies outside 0 … L − 1.
std::pair<at::Tensor, at::Tensor> keyWindows(const at::Tensor& keys, const at::Tensor& values,
                                             std::int64_t blocks, std::int64_t blockQueries,
                                             std::int64_t shift) {
    RECORD_FUNCTION("nimbret::key_windows", std::vector<c10::IValue>());
    const std::int64_t entries = keys.size(0), length = keys.size(1), depth = keys.size(2);
    const std::int64_t width = blockQueries + 2 * shift;
    const std::int64_t windows = entries * blocks;
    std::pair<at::Tensor, at::Tensor> out(at::empty({windows, width, depth}, keys.options()),
                                          at::empty({windows, width, depth}, values.options()));
    const std::size_t rowBytes = static_cast<std::size_t>(depth) * keys.element_size();
    at::parallel_for(0, 2 * windows, 1, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t item = from; item < to; ++item) {
            const bool ofKeys = item < windows;
            const std::int64_t w = ofKeys ? item : item - windows;
            const char* source = static_cast<const char*>((ofKeys ? keys : values).data_ptr());
            char* target = static_cast<char*>((ofKeys ? out.first : out.second).data_ptr());
            const std::int64_t first = w % blocks * blockQueries - shift;
            const std::int64_t lo = std::max<std::int64_t>(0, -first);
            const std::int64_t hi = std::min(width, length - first);
            char* o = target + static_cast<std::size_t>(w * width) * rowBytes;
            const char* in = source + static_cast<std::size_t>(w / blocks * length) * rowBytes;
            if (lo > 0) std::memset(o, 0, static_cast<std::size_t>(lo) * rowBytes);
            if (hi > lo) {
                std::memcpy(o + static_cast<std::size_t>(lo) * rowBytes,
                            in + static_cast<std::size_t>(first + lo) * rowBytes,
                            static_cast<std::size_t>(hi - lo) * rowBytes);
            }
            const std::int64_t rest = std::max(hi, lo);
            if (rest < width)
                std::memset(o + static_cast<std::size_t>(rest) * rowBytes, 0,
                            static_cast<std::size_t>(width - rest) * rowBytes);
        }
    });
    return out;
}

// The entries of [entries, rows, keys] score products made at once so that no product holds more than
// kBlockScores scores (at least one entry).
std::int64_t entriesPerProduct(std::int64_t entryScores) {
    return std::max<std::int64_t>(1, kBlockScores / std::max<std::int64_t>(1, entryScores));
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
        keys.size(0) != batch || values.size(0) != batch || keys.size(3) != depth ||
        values.size(3) != depth) {
        throw std::invalid_argument("attention shapes do not agree");
    }
    // Key and value rows are copied with one row size.
    if (keys.scalar_type() != values.scalar_type() || queries.scalar_type() != keys.scalar_type()) {
        throw std::invalid_argument("attention takes queries, keys and values of one element type");
    }
    if (window && (*window < 0 || queryLength != keyLength)) {
        throw std::invalid_argument("a window needs self-attention and a non-negative width");
    }
    // A window as wide as the sequence sees every key; wider ones would only overflow the block arithmetic.
    if (window) window = std::min(*window, keyLength);
    const std::int64_t group = heads / kvHeads;
    const std::int64_t entries = batch * kvHeads;
    SoftmaxJob job;
    job.groups = group;
    job.queryLength = queryLength;
    job.keyLength = keyLength;
    job.window = window ? *window : -1;

    // The usual mask, one row of keys per batch entry ([B, 1, 1, Lk]), is read by the softmax itself, as
    // 0 or −∞ added to each score. Any other mask becomes `seen` [B·K, Lq·G, Lk] in the scores' layout and
    // is applied as the most negative score before the softmax.
    at::Tensor keyBias, seen;
    if (mask.defined()) {
        if (mask.scalar_type() != at::kBool || mask.dim() != 4 ||
            (mask.size(1) != 1 && mask.size(1) != heads)) {
            throw std::invalid_argument("the attention mask must be boolean [B, 1 or A, Lq, Lk]");
        }
        if (mask.size(1) == 1 && mask.size(2) == 1 && mask.size(3) == keyLength &&
            (mask.size(0) == batch || mask.size(0) == 1)) {
            const auto hidden = mask.expand({batch, 1, 1, keyLength}).reshape({batch, keyLength});
            keyBias = at::zeros({batch, keyLength}, at::TensorOptions(at::kFloat))
                          .masked_fill_(hidden.logical_not(), -std::numeric_limits<float>::infinity());
            job.keyBias = keyBias.data_ptr<float>();
        } else {
            const auto grouped =
                mask.size(1) == 1 ? mask.unsqueeze(1)
                                  : mask.reshape({mask.size(0), kvHeads, group, mask.size(2), mask.size(3)});
            seen = grouped.permute({0, 1, 3, 2, 4})
                       .expand({batch, kvHeads, queryLength, group, keyLength})
                       .reshape({entries, queryLength * group, keyLength});
        }
    }

    // Queries as [B·K, Lq·G, d]: the G query heads of a key/value head side by side for each query, so that
    // each key/value head is read by one product and never copied per query head. Queries laid out
    // [B, Lq, A, d] (HeadLayout::tokenMajor) with one key/value head, or [B, A, Lq, d] with one query head
    // per key/value head, are already in that order; others are copied into it.
    at::Tensor q = queries.reshape({batch, kvHeads, group, queryLength, depth}).permute({0, 1, 3, 2, 4});
    q = q.contiguous();
    if (scale != 1.0) q = q * scale;
    const at::Tensor k = keys.contiguous().view({entries, keyLength, depth});
    const at::Tensor v = values.contiguous().view({entries, keyLength, depth});
    // The result in the queries' order, [B, K, Lq, G, d]: with one key/value head that is [B, Lq, A, d], so
    // the heads of a token lie side by side.
    at::Tensor out = at::empty({batch, kvHeads, queryLength, group, depth},
                               queries.options().memory_format(at::MemoryFormat::Contiguous));
    const auto result = [&] {
        return out.permute({0, 1, 3, 2, 4}).reshape({batch, heads, queryLength, depth});
    };

    // With a window narrower than the keys, the queries go in blocks of about half the window's width,
    // each block a product entry of its own with the keys from `window` before its first query to `window`
    // after its last: memory and work linear in the length (each query reads 2.5 windows of keys; blocks
    // of a whole window, 3 windows, made the text model's pass slower). Otherwise every query reads every
    // key.
    const std::int64_t blockQueries =
        window ? std::max<std::int64_t>(kRowMultiple,
                                        (*window / 2 + kRowMultiple - 1) / kRowMultiple * kRowMultiple)
               : 0;
    if (window && blockQueries + 2 * *window < keyLength && !seen.defined()) {
        const std::int64_t blocks = (queryLength + blockQueries - 1) / blockQueries;
        const std::int64_t padded = blocks * blockQueries;
        const std::int64_t width = blockQueries + 2 * *window;
        // Queries past the end (when the length is not a whole number of blocks) are left unset: their
        // score rows become 0 and their results are dropped.
        at::Tensor qb = q, ob = out;
        if (padded != queryLength) {
            qb = at::empty({entries, padded, group, depth}, q.options());
            qb.narrow(1, 0, queryLength).copy_(q.view({entries, queryLength, group, depth}));
            ob = at::empty({entries, padded, group, depth}, q.options());
        }
        qb = qb.view({entries * blocks, blockQueries * group, depth});
        const at::Tensor ov = ob.view({entries * blocks, blockQueries * group, depth});
        const auto [kw, vw] = keyWindows(k, v, blocks, blockQueries, *window);
        job.entriesPerBatch = kvHeads * blocks;
        job.blocks = blocks;
        job.blockQueries = blockQueries;
        job.keyShift = *window;
        job.rowsPerEntry = blockQueries * group;
        job.keys = width;
        const std::int64_t step = entriesPerProduct(job.rowsPerEntry * width);
        for (std::int64_t e = 0; e < entries * blocks; e += step) {
            const std::int64_t count = std::min(step, entries * blocks - e);
            at::Tensor scores = batchProduct(qb.narrow(0, e, count), kw.narrow(0, e, count).transpose(1, 2));
            job.firstEntry = e;
            maskedSoftmax(scores, job);
            at::Tensor target = ov.narrow(0, e, count);
            batchProductInto(target, scores, vw.narrow(0, e, count));
        }
        if (padded != queryLength)
            out.view({entries, queryLength, group, depth}).copy_(ob.narrow(1, 0, queryLength));
        return result();
    }

    // Every key: in floats a block of rows at a time (attendInBlocks); else whole entries at a time, or,
    // when one entry's scores are too many, blocks of its queries.
    const at::Tensor qv = q.view({entries, queryLength * group, depth});
    at::Tensor ov = out.view({entries, queryLength * group, depth});
    job.entriesPerBatch = kvHeads;
    job.keys = keyLength;
    if (q.scalar_type() == at::kFloat && !seen.defined() && keyLength > 0 && depth > 0) {
        attendInBlocks(qv, k, v, ov, job);
        return result();
    }
    const at::Tensor kt = k.transpose(1, 2);
    const std::int64_t entryScores = queryLength * group * keyLength;
    const std::int64_t step = entriesPerProduct(entryScores);
    std::int64_t rowsPerBlock = queryLength;
    if (entryScores > kBlockScores) {
        rowsPerBlock = std::max<std::int64_t>(
            kRowMultiple, kBlockScores / (group * keyLength) / kRowMultiple * kRowMultiple);
    }
    for (std::int64_t e = 0; e < entries; e += step) {
        const std::int64_t count = std::min(step, entries - e);
        for (std::int64_t begin = 0; begin < queryLength; begin += rowsPerBlock) {
            const std::int64_t rows = std::min(rowsPerBlock, queryLength - begin);
            at::Tensor scores = batchProduct(qv.narrow(0, e, count).narrow(1, begin * group, rows * group),
                                             kt.narrow(0, e, count));
            if (seen.defined()) {
                scores.masked_fill_(
                    seen.narrow(0, e, count).narrow(1, begin * group, rows * group).logical_not(),
                    lowestFinite(scores.scalar_type()));
            }
            job.firstEntry = e;
            job.firstQuery = begin;
            job.rowsPerEntry = rows * group;
            maskedSoftmax(scores, job);
            at::Tensor target = ov.narrow(0, e, count).narrow(1, begin * group, rows * group);
            batchProductInto(target, scores, v.narrow(0, e, count));
        }
    }
    return result();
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
