/*
 * Cuts projected rows into attention heads, normalises each head and, when a table is given,
 * rotates it by its position's angles. normalizedHeads checks the shapes, gathers sizes and raw
 * pointers in a HeadsJob and splits the B·L rows over threads; headsRows does the work for one
 * range. The job owns nothing, so the tensors behind its pointers must outlive the parallel loop.
 * RotaryTable::of prepares the cosines and sines beforehand, in the block order and rounding that
 * the kernel expects.
 */
#include "EmbeddingGemma2/tensor/RotaryHeads.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "EmbeddingGemma2/tensor/ElementAccess.h"
#include "EmbeddingGemma2/tensor/RowView.h"

namespace nimbret {

namespace {

// What the tasks share, read-only while they run. A null `weight` means no multiplication, and a
// null `cos` means no rotation, in which case `sin` and `offset` go unread.
struct HeadsJob {
    std::int64_t length = 0;  // L
    std::int64_t heads = 0;
    std::int64_t depth = 0;  // d
    std::int64_t rowStride = 0;
    float eps = 0;
    const float* weight = nullptr;
    const float* cos = nullptr;  // [L, d] or null
    const float* sin = nullptr;
    std::int64_t offset = 0;
    bool tokenMajor = false;  // out is [B, L, heads, d] rather than [B, heads, L, d]
};

// Rows [from, to) of the B·L rows: each row's heads go to their place in [B, heads, L, d].
template <class T>
NIMBRET_KERNEL void headsRows(const T* x, T* out, std::int64_t from, std::int64_t to, const HeadsJob& job) {
    const std::int64_t d = job.depth;
    // One head between normalisation and rotation, on the stack of each task. Its size is the
    // reason normalizedHeads refuses heads of more than 1024 values.
    float normalized[1024];
    for (std::int64_t r = from; r < to; ++r) {
        // Rows count through the batch first: with L = 3, row 4 is position 1 of batch entry 1.
        const std::int64_t b = r / job.length;
        const std::int64_t l = r % job.length;
        for (std::int64_t h = 0; h < job.heads; ++h) {
            const T* head = x + r * job.rowStride + h * d;
            // For that row 4 with 2 heads, head 1 starts at slot 4 · 2 + 1 = 9 in token-major
            // order and at (1 · 2 + 1) · 3 + 1 = 10 in head-major order, each slot being d values.
            // No two rows share a slot, so tasks can write without locking.
            T* o = out + (job.tokenMajor ? r * job.heads + h : (b * job.heads + h) * job.length + l) * d;
            float sum = 0;
#pragma omp simd reduction(+ : sum)
            for (std::int64_t j = 0; j < d; ++j) {
                const float v = Element<T>::load(head[j]);
                sum += v * v;
            }
            const float factor = 1.0f / std::sqrt(sum / static_cast<float>(d) + job.eps);
#pragma omp simd
            for (std::int64_t j = 0; j < d; ++j) {
                float v = Element<T>::load(head[j]) * factor;
                if (job.weight) v *= job.weight[j];
                // Rounded here, before the rotation, because the normalised head counts as a
                // stored result; the rotation must start from the rounded values.
                normalized[j] = Element<T>::round(v);
            }
            if (!job.cos) {
#pragma omp simd
                for (std::int64_t j = 0; j < d; ++j) o[j] = Element<T>::store(normalized[j]);
                continue;
            }
            const float* c = job.cos + l * d;
            const float* s = job.sin + l * d;
            const std::int64_t m = job.offset;
            // With d = 8 and m = 2 the blocks start at 0 and 4. In the first, values 0 and 1 take
            // the negated values 2 and 3 as partners, and values 2 and 3 take 0 and 1. d must be a
            // multiple of 2 · m, or the last block would run past the head. Reading from
            // `normalized` rather than `o` keeps the unrotated partners available to the second
            // half.
            for (std::int64_t block = 0; block < d; block += 2 * m) {
#pragma omp simd
                for (std::int64_t j = block; j < block + m; ++j) {
                    const float a = Element<T>::round(normalized[j] * c[j]);
                    const float bb = Element<T>::round(-normalized[j + m] * s[j]);
                    o[j] = Element<T>::store(a + bb);
                }
#pragma omp simd
                for (std::int64_t j = block + m; j < block + 2 * m; ++j) {
                    const float a = Element<T>::round(normalized[j] * c[j]);
                    const float bb = Element<T>::round(normalized[j - m] * s[j]);
                    o[j] = Element<T>::store(a + bb);
                }
            }
        }
    }
}

NIMBRET_VECTOR_CLONES void headsRowsFloat(const float* x, float* out, std::int64_t from, std::int64_t to,
                                          const HeadsJob& job) {
    headsRows(x, out, from, to, job);
}

NIMBRET_VECTOR_CLONES void headsRowsBFloat16(const std::uint16_t* x, std::uint16_t* out, std::int64_t from,
                                             std::int64_t to, const HeadsJob& job) {
    headsRows(x, out, from, to, job);
}

inline void headsRowsOf(const float* x, float* o, std::int64_t from, std::int64_t to, const HeadsJob& job) {
    headsRowsFloat(x, o, from, to, job);
}
inline void headsRowsOf(const std::uint16_t* x, std::uint16_t* o, std::int64_t from, std::int64_t to,
                        const HeadsJob& job) {
    headsRowsBFloat16(x, o, from, to, job);
}

}  // namespace

// Each part of `offset` angles is laid down twice in a row, since both halves of a block turn by
// the same angles. Angles [L, 6] with offset 3 become [L, 12], ordered part 0, part 0, part 1,
// part 1.
RotaryTable RotaryTable::of(const at::Tensor& angles, std::int64_t offset, c10::ScalarType dtype) {
    if (angles.dim() != 2 || offset < 1 || angles.size(1) % offset != 0) {
        throw std::invalid_argument("rotary angles must be [L, parts · offset]");
    }
    std::vector<at::Tensor> blocks;
    for (std::int64_t part = 0; part < angles.size(1); part += offset) {
        const at::Tensor a = angles.narrow(1, part, offset);
        blocks.push_back(a);
        blocks.push_back(a);
    }
    const at::Tensor full = at::cat(blocks, 1).to(at::kFloat);
    // The trip through `dtype` rounds the values to the working type, and the way back to float
    // lets the kernel read one table type for both. The angles themselves stay in 32-bit floats
    // until the cosine and sine are taken.
    return {full.cos().to(dtype).to(at::kFloat).contiguous(),
            full.sin().to(dtype).to(at::kFloat).contiguous(), offset};
}

at::Tensor normalizedHeads(const at::Tensor& x, std::int64_t heads, const at::Tensor& weight, float eps,
                           const RotaryTable* rotary, HeadLayout layout) {
    RECORD_FUNCTION("nimbret::normalized_heads", std::vector<c10::IValue>());
    if (x.dim() != 3 || heads < 1 || x.size(2) % heads != 0) {
        throw std::invalid_argument("heads are cut from [B, L, heads · d]");
    }
    const std::int64_t batch = x.size(0), length = x.size(1), depth = x.size(2) / heads;
    if (depth > 1024) throw std::invalid_argument("a head holds at most 1024 values");
    const RowView in(x);
    HeadsJob job;
    job.length = length;
    job.heads = heads;
    job.depth = depth;
    job.rowStride = in.rowStride;
    job.eps = eps;
    job.tokenMajor = layout == HeadLayout::tokenMajor;
    // Declared outside the branch because the job keeps only a pointer into it, which the parallel
    // loop reads later.
    at::Tensor w;
    if (weight.defined()) {
        if (weight.numel() != depth) throw std::invalid_argument("the head norm weight must have d values");
        w = weight.to(at::kFloat).contiguous();
        job.weight = w.data_ptr<float>();
    }
    if (rotary) {
        // The kernel finds position l at l · d through a bare pointer, so the table needs exactly
        // L rows and contiguous storage, as RotaryTable::of returns it.
        if (rotary->cos.sizes() != at::IntArrayRef{length, depth} ||
            rotary->sin.sizes() != rotary->cos.sizes() || rotary->cos.scalar_type() != at::kFloat ||
            depth % (2 * rotary->offset) != 0) {
            throw std::invalid_argument("the rotary table must be float32 [L, d] in blocks of 2 · offset");
        }
        job.cos = rotary->cos.data_ptr<float>();
        job.sin = rotary->sin.data_ptr<float>();
        job.offset = rotary->offset;
    }
    const auto options = x.options().memory_format(at::MemoryFormat::Contiguous);
    at::Tensor out = job.tokenMajor ? at::empty({batch, length, heads, depth}, options)
                                    : at::empty({batch, heads, length, depth}, options);
    dispatchWorkingType(x.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* source = in.data<T>();
        T* target = static_cast<T*>(out.data_ptr());
        // About 16384 values per task: rows of 768 values go in groups of 21, and longer rows than
        // 16384 singly. An empty batch or length gives an empty range, so the kernel never divides
        // by a length of 0.
        at::parallel_for(
            0, batch * length, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(x.size(2), 1)),
            [&](std::int64_t from, std::int64_t to) { headsRowsOf(source, target, from, to, job); });
    });
    // Both layouts are returned with the shape [B, heads, L, d]. The token-major one is only a
    // transposed view, without a copy, so its memory keeps the token order and it is not
    // contiguous.
    return job.tokenMajor ? out.transpose(1, 2) : out;
}

}  // namespace nimbret
