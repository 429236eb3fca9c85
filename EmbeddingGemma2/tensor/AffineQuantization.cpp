#include "EmbeddingGemma2/tensor/AffineQuantization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/VectorMath.h"

namespace nimbret {

namespace {

void checkBits(int bits) {
    if (bits != 4 && bits != 8) throw std::invalid_argument("affine quantisation supports 4 or 8 bits");
}

void checkLayout(int bits, int groupSize, std::int64_t columns) {
    checkBits(bits);
    const int perWord = 32 / bits;
    if (groupSize <= 0 || groupSize % perWord != 0 || columns % groupSize != 0) {
        throw std::invalid_argument("the group size must be a multiple of " + std::to_string(perWord) +
                                    " that divides the column count");
    }
}

// Rows [begin, end) of the dequantised matrix, written to `out` (row-major, `columns` wide), each value
// converted by `store` from its float. The words are little-endian, so a row's integers lie in its bytes
// in element order: at 8 bits one per byte, at 4 bits two per byte, the lower half first. Reading bytes
// rather than words keeps every lane of a vector on whole bytes.
template <int Bits, class T, class Store>
NIMBRET_KERNEL void expandRowsOf(const std::uint32_t* words, const float* scales, const float* biases,
                                 std::int64_t begin, std::int64_t end, std::int64_t columns, int groupSize,
                                 T* out, Store store) {
    const std::int64_t bytesPerRow = columns * Bits / 8;
    const std::int64_t groups = columns / groupSize;
    const std::int64_t bytesPerGroup = groupSize * Bits / 8;
    for (std::int64_t row = begin; row < end; ++row) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words) + row * bytesPerRow;
        T* o = out + row * columns;
        for (std::int64_t g = 0; g < groups; ++g) {
            const float s = scales[row * groups + g];
            const float b = biases[row * groups + g];
            const std::uint8_t* group = bytes + g * bytesPerGroup;
            T* dst = o + g * groupSize;
            if constexpr (Bits == 8) {
#pragma omp simd
                for (std::int64_t j = 0; j < bytesPerGroup; ++j)
                    dst[j] = store(s * static_cast<float>(group[j]) + b);
            } else {
#pragma omp simd
                for (std::int64_t j = 0; j < bytesPerGroup; ++j) {
                    dst[2 * j] = store(s * static_cast<float>(group[j] & 15u) + b);
                    dst[2 * j + 1] = store(s * static_cast<float>(group[j] >> 4) + b);
                }
            }
        }
    }
}

template <class T, class Store>
NIMBRET_KERNEL void expandRowsBits(const std::uint32_t* words, const float* scales, const float* biases,
                                   std::int64_t begin, std::int64_t end, std::int64_t columns, int bits,
                                   int groupSize, T* out, Store store) {
    if (bits == 4) {
        expandRowsOf<4>(words, scales, biases, begin, end, columns, groupSize, out, store);
    } else {
        expandRowsOf<8>(words, scales, biases, begin, end, columns, groupSize, out, store);
    }
}

NIMBRET_VECTOR_CLONES void expandRowsFloat(const std::uint32_t* words, const float* scales,
                                           const float* biases, std::int64_t begin, std::int64_t end,
                                           std::int64_t columns, int bits, int groupSize, float* out) {
    expandRowsBits(words, scales, biases, begin, end, columns, bits, groupSize, out,
                   [](float v) { return v; });
}

NIMBRET_VECTOR_CLONES void expandRowsBFloat16(const std::uint32_t* words, const float* scales,
                                              const float* biases, std::int64_t begin, std::int64_t end,
                                              std::int64_t columns, int bits, int groupSize,
                                              std::uint16_t* out) {
    expandRowsBits(words, scales, biases, begin, end, columns, bits, groupSize, out,
                   [](float v) { return vectormath::toBFloat16(v); });
}

// The working types take the vectorised rows; any other floating type the plain conversion.
template <class T>
void expandRows(const std::uint32_t* words, const float* scales, const float* biases, std::int64_t begin,
                std::int64_t end, std::int64_t columns, int bits, int groupSize, T* out) {
    if constexpr (std::is_same_v<T, float>) {
        expandRowsFloat(words, scales, biases, begin, end, columns, bits, groupSize, out);
    } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
        expandRowsBFloat16(words, scales, biases, begin, end, columns, bits, groupSize,
                           reinterpret_cast<std::uint16_t*>(out));
    } else {
        expandRowsBits(words, scales, biases, begin, end, columns, bits, groupSize, out,
                       [](float v) { return static_cast<T>(v); });
    }
}

at::Tensor expand(const at::Tensor& words, const at::Tensor& scalesFloat, const at::Tensor& biasesFloat,
                  std::int64_t begin, std::int64_t end, std::int64_t columns, int bits, int groupSize,
                  c10::ScalarType dtype) {
    RECORD_FUNCTION("nimbret::dequantize", std::vector<c10::IValue>());
    auto out = at::empty({end - begin, columns}, at::TensorOptions().dtype(dtype));
    const auto* w = reinterpret_cast<const std::uint32_t*>(words.data_ptr<std::int32_t>()) +
                    begin * (columns * bits / 32);
    const float* s = scalesFloat.data_ptr<float>() + begin * (columns / groupSize);
    const float* b = biasesFloat.data_ptr<float>() + begin * (columns / groupSize);
    const std::int64_t rows = end - begin;
    // Enough rows per task that each moves at least ~16k elements.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(columns, 1));
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kBFloat16, at::kHalf, dtype, "dequantize", [&] {
        scalar_t* o = out.data_ptr<scalar_t>();
        at::parallel_for(0, rows, grain, [&](std::int64_t from, std::int64_t to) {
            expandRows<scalar_t>(w, s, b, from, to, columns, bits, groupSize, o);
        });
    });
    return out;
}

// Rows [first, first + count) of the dequantised matrix in bfloat16, written as one row block of a
// BlockedLayout at `block`: the pair of columns (2p, 2p + 1) of row first + n goes to pair p · rowBlock + n,
// the lower column in the lower half. A word holds whole pairs (32 / Bits / 2 of them); the vector lanes run
// over the rows, so each lane reads its row's word, scale and bias once for all the word's pairs and the
// pairs of consecutive rows are stored side by side. Each value is rounded as the plain expansion rounds it.
template <int Bits>
NIMBRET_KERNEL void expandBlockOf(const std::uint32_t* words, const float* scales, const float* biases,
                                  std::int64_t first, std::int64_t count, std::int64_t columns, int groupSize,
                                  std::int64_t rowBlock, std::uint32_t* block) {
    constexpr int kPairsPerWord = 32 / Bits / 2;
    constexpr std::uint32_t kMask = (1u << Bits) - 1;
    const std::int64_t wordsPerRow = columns * Bits / 32;
    const std::int64_t groups = columns / groupSize;
    for (std::int64_t w = 0; w < wordsPerRow; ++w) {
        const std::int64_t g = w * (32 / Bits) / groupSize;
        std::uint32_t* out = block + w * kPairsPerWord * rowBlock;
#pragma omp simd
        for (std::int64_t n = 0; n < count; ++n) {
            const std::int64_t row = first + n;
            const std::uint32_t word = words[row * wordsPerRow + w];
            const float s = scales[row * groups + g];
            const float b = biases[row * groups + g];
            for (int k = 0; k < kPairsPerWord; ++k) {
                const float lo = s * static_cast<float>((word >> (2 * k * Bits)) & kMask) + b;
                const float hi = s * static_cast<float>((word >> ((2 * k + 1) * Bits)) & kMask) + b;
                out[k * rowBlock + n] = static_cast<std::uint32_t>(vectormath::toBFloat16(lo)) |
                                        static_cast<std::uint32_t>(vectormath::toBFloat16(hi)) << 16;
            }
        }
    }
}

NIMBRET_VECTOR_CLONES void expandBlock(const std::uint32_t* words, const float* scales, const float* biases,
                                       std::int64_t first, std::int64_t count, std::int64_t columns, int bits,
                                       int groupSize, std::int64_t rowBlock, std::uint32_t* block) {
    if (bits == 4) {
        expandBlockOf<4>(words, scales, biases, first, count, columns, groupSize, rowBlock, block);
    } else {
        expandBlockOf<8>(words, scales, biases, first, count, columns, groupSize, rowBlock, block);
    }
}

// The whole matrix in bfloat16, in `layout`, as bytes, row block by row block.
at::Tensor expandBlocked(const at::Tensor& words, const at::Tensor& scalesFloat,
                         const at::Tensor& biasesFloat, int bits, int groupSize,
                         const BlockedLayout& layout) {
    RECORD_FUNCTION("nimbret::dequantize", std::vector<c10::IValue>());
    const std::int64_t rows = layout.rows;
    const std::int64_t columns = layout.columns;
    const std::int64_t rowBlock = layout.rowBlock;
    // Only a shape that is not a whole number of blocks has padding, which must read as zeros.
    const auto options = at::TensorOptions().dtype(at::kByte);
    at::Tensor bytes = layout.elements() == rows * columns ? at::empty({2 * layout.elements()}, options)
                                                           : at::zeros({2 * layout.elements()}, options);
    auto* out = reinterpret_cast<std::uint32_t*>(bytes.data_ptr<std::uint8_t>());
    const auto* w = reinterpret_cast<const std::uint32_t*>(words.data_ptr<std::int32_t>());
    const float* s = scalesFloat.data_ptr<float>();
    const float* b = biasesFloat.data_ptr<float>();
    // Enough row blocks per task that each moves at least ~16k elements.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / layout.blockElements());
    at::parallel_for(0, layout.rowBlocks(), grain, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t block = from; block < to; ++block) {
            const std::int64_t first = block * rowBlock;
            expandBlock(w, s, b, first, std::min(rowBlock, rows - first), columns, bits, groupSize, rowBlock,
                        out + layout.offset(first, 0) / 2);
        }
    });
    return bytes;
}

}  // namespace

void checkQuantized(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits,
                    int groupSize) {
    if (words.dim() != 2 || words.scalar_type() != at::kInt) {
        throw std::invalid_argument("packed words must be a two-dimensional int32 tensor");
    }
    checkBits(bits);
    const std::int64_t rows = words.size(0);
    const std::int64_t columns = words.size(1) * (32 / bits);
    checkLayout(bits, groupSize, columns);
    const std::vector<std::int64_t> groupShape{rows, columns / groupSize};
    if (scales.sizes().vec() != groupShape || biases.sizes().vec() != groupShape ||
        !at::isFloatingType(scales.scalar_type()) || !at::isFloatingType(biases.scalar_type())) {
        throw std::invalid_argument("scales and biases must be floating-point [rows, columns / group size]");
    }
}

QuantizedMatrix quantize(const at::Tensor& weights, int bits, int groupSize) {
    if (weights.dim() != 2 || !at::isFloatingType(weights.scalar_type())) {
        throw std::invalid_argument("only floating-point matrices are quantised");
    }
    const std::int64_t rows = weights.size(0);
    const std::int64_t columns = weights.size(1);
    checkLayout(bits, groupSize, columns);
    const auto outType = weights.scalar_type();
    const auto source = weights.to(at::kFloat).contiguous();
    const std::int64_t groups = columns / groupSize;
    const int perWord = 32 / bits;
    const float steps = static_cast<float>((1 << bits) - 1);

    // Scales and biases first, rounded to the output type, so the integers are chosen against the values
    // that will be stored.
    auto scales = at::empty({rows, groups}, at::TensorOptions().dtype(at::kFloat));
    auto biases = at::empty({rows, groups}, at::TensorOptions().dtype(at::kFloat));
    const float* w = source.data_ptr<float>();
    float* s = scales.data_ptr<float>();
    float* b = biases.data_ptr<float>();
    at::parallel_for(0, rows * groups, 256, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            const float* group = w + i * groupSize;
            const auto [lo, hi] = std::minmax_element(group, group + groupSize);
            const float wMin = *lo;
            const float wMax = *hi;
            // The extreme of larger magnitude becomes the bias and the step is stretched a little so that
            // zero falls exactly on the grid (integer −q0); its sign makes every integer non-negative.
            // Truncating q0 (rather than rounding it) only ever widens the step, so the grid still spans
            // the group's range and no value is clipped.
            const bool minIsEdge = std::fabs(wMin) > std::fabs(wMax);
            float scale = std::max((wMax - wMin) / steps, 1e-7f);
            scale = minIsEdge ? scale : -scale;
            const float edge = minIsEdge ? wMin : wMax;
            const float q0 = std::trunc(edge / scale);
            if (q0 != 0.0f) scale = edge / q0;
            s[i] = scale;
            b[i] = q0 == 0.0f ? 0.0f : edge;
        }
    });
    scales = scales.to(outType);
    biases = biases.to(outType);
    const auto storedScales = scales.to(at::kFloat).contiguous();
    const auto storedBiases = biases.to(at::kFloat).contiguous();
    const float* ss = storedScales.data_ptr<float>();
    const float* sb = storedBiases.data_ptr<float>();

    auto words = at::empty({rows, columns / perWord}, at::TensorOptions().dtype(at::kInt));
    auto* out = reinterpret_cast<std::uint32_t*>(words.data_ptr<std::int32_t>());
    at::parallel_for(0, rows * groups, 256, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            const float* group = w + i * groupSize;
            std::uint32_t* dst = out + i * (groupSize / perWord);
            for (int k = 0; k < groupSize / perWord; ++k) {
                std::uint32_t word = 0;
                for (int j = 0; j < perWord; ++j) {
                    const float q = std::nearbyint((group[k * perWord + j] - sb[i]) / ss[i]);
                    const auto clipped = static_cast<std::uint32_t>(std::clamp(q, 0.0f, steps));
                    word |= clipped << (j * bits);
                }
                dst[k] = word;
            }
        }
    });
    return {words, scales, biases};
}

at::Tensor dequantize(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits,
                      int groupSize, c10::ScalarType dtype) {
    checkQuantized(words, scales, biases, bits, groupSize);
    const std::int64_t columns = words.size(1) * (32 / bits);
    return expand(words.contiguous(), scales.to(at::kFloat).contiguous(), biases.to(at::kFloat).contiguous(),
                  0, words.size(0), columns, bits, groupSize, dtype);
}

at::Tensor dequantizeBlocked(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases,
                             int bits, int groupSize, const BlockedLayout& layout) {
    checkQuantized(words, scales, biases, bits, groupSize);
    if (layout.rows != words.size(0) || layout.columns != words.size(1) * (32 / bits) ||
        layout.rowBlock <= 0) {
        throw std::invalid_argument("the blocked layout must be of the matrix's shape");
    }
    return expandBlocked(words.contiguous(), scales.to(at::kFloat).contiguous(),
                         biases.to(at::kFloat).contiguous(), bits, groupSize, layout);
}

}  // namespace nimbret
