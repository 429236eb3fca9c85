#include "EmbeddingGemma2/tensor/AffineQuantization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "EmbeddingGemma2/tensor/MatrixProduct.h"

namespace nimbret {

namespace {

void checkLayout(int bits, int groupSize, std::int64_t columns) {
    if (bits != 4 && bits != 8) throw std::invalid_argument("affine quantisation supports 4 or 8 bits");
    const int perWord = 32 / bits;
    if (groupSize <= 0 || groupSize % perWord != 0 || columns % groupSize != 0) {
        throw std::invalid_argument("the group size must be a multiple of " + std::to_string(perWord) +
                                    " that divides the column count");
    }
}

// Rows [begin, end) of the dequantised matrix, written to `out` (row-major, `columns` wide).
template <class T>
void expandRows(const std::uint32_t* words, const float* scales, const float* biases, std::int64_t begin,
                std::int64_t end, std::int64_t columns, int bits, int groupSize, T* out) {
    const int perWord = 32 / bits;
    const std::uint32_t maskBits = (1u << bits) - 1u;
    const std::int64_t wordsPerRow = columns / perWord;
    const std::int64_t groups = columns / groupSize;
    const std::int64_t wordsPerGroup = groupSize / perWord;
    for (std::int64_t row = begin; row < end; ++row) {
        const std::uint32_t* w = words + row * wordsPerRow;
        T* o = out + row * columns;
        for (std::int64_t g = 0; g < groups; ++g) {
            const float s = scales[row * groups + g];
            const float b = biases[row * groups + g];
            for (std::int64_t k = 0; k < wordsPerGroup; ++k) {
                const std::uint32_t word = w[g * wordsPerGroup + k];
                T* dst = o + (g * wordsPerGroup + k) * perWord;
                for (int j = 0; j < perWord; ++j) {
                    dst[j] = static_cast<T>(s * static_cast<float>((word >> (j * bits)) & maskBits) + b);
                }
            }
        }
    }
}

at::Tensor expand(const at::Tensor& words, const at::Tensor& scalesFloat, const at::Tensor& biasesFloat,
                  std::int64_t begin, std::int64_t end, std::int64_t columns, int bits, int groupSize,
                  c10::ScalarType dtype) {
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

void checkPacked(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits,
                 int groupSize) {
    if (words.dim() != 2 || words.scalar_type() != at::kInt) {
        throw std::invalid_argument("packed words must be a two-dimensional int32 tensor");
    }
    const std::int64_t rows = words.size(0);
    const std::int64_t columns = words.size(1) * (32 / bits);
    checkLayout(bits, groupSize, columns);
    const std::vector<std::int64_t> groupShape{rows, columns / groupSize};
    if (scales.sizes().vec() != groupShape || biases.sizes().vec() != groupShape ||
        !at::isFloatingType(scales.scalar_type()) || !at::isFloatingType(biases.scalar_type())) {
        throw std::invalid_argument("scales and biases must be floating-point [rows, columns / group size]");
    }
}

}  // namespace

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
    checkPacked(words, scales, biases, bits, groupSize);
    const std::int64_t columns = words.size(1) * (32 / bits);
    return expand(words.contiguous(), scales.to(at::kFloat).contiguous(), biases.to(at::kFloat).contiguous(),
                  0, words.size(0), columns, bits, groupSize, dtype);
}

namespace {

struct PackedMatrix {
    at::Tensor words;   // contiguous int32
    at::Tensor scales;  // contiguous float32
    at::Tensor biases;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
};

PackedMatrix packedFor(const at::Tensor& x, const at::Tensor& words, const at::Tensor& scales,
                       const at::Tensor& biases, int bits, int groupSize) {
    checkPacked(words, scales, biases, bits, groupSize);
    PackedMatrix m{words.contiguous(), scales.to(at::kFloat).contiguous(), biases.to(at::kFloat).contiguous(),
                   words.size(0), words.size(1) * (32 / bits)};
    if (x.dim() < 1 || x.size(-1) != m.columns)
        throw std::invalid_argument("the input's last axis must match the matrix's columns");
    return m;
}

}  // namespace

at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& words, const at::Tensor& scales,
                           const at::Tensor& biases, int bits, int groupSize) {
    const PackedMatrix m = packedFor(x, words, scales, biases, bits, groupSize);
    const std::int64_t inputRows = m.columns == 0 ? 0 : x.numel() / m.columns;
    if (inputRows <= kTiledRows) return quantizedMatmulTiled(x, words, scales, biases, bits, groupSize);
    return matrixProduct(
        x, expand(m.words, m.scales, m.biases, 0, m.rows, m.columns, bits, groupSize, x.scalar_type()));
}

at::Tensor quantizedMatmulTiled(const at::Tensor& x, const at::Tensor& words, const at::Tensor& scales,
                                const at::Tensor& biases, int bits, int groupSize) {
    const PackedMatrix m = packedFor(x, words, scales, biases, bits, groupSize);
    const std::int64_t inputRows = m.columns == 0 ? 0 : x.numel() / m.columns;
    const at::Tensor flat = x.reshape({inputRows, m.columns});
    auto shape = x.sizes().vec();
    shape.back() = m.rows;
    at::Tensor out = at::empty({inputRows, m.rows}, x.options().memory_format(at::MemoryFormat::Contiguous));
    // Tiles of whole matrix rows, a multiple of 16 of them, about 256 KiB of expanded values each.
    const std::int64_t elementBytes = static_cast<std::int64_t>(x.element_size());
    std::int64_t tile =
        (std::int64_t{256} * 1024 / std::max<std::int64_t>(m.columns * elementBytes, 1)) / 16 * 16;
    tile = std::clamp<std::int64_t>(tile, 16, std::max<std::int64_t>(m.rows, 1));
    const auto* w = reinterpret_cast<const std::uint32_t*>(m.words.data_ptr<std::int32_t>());
    const float* s = m.scales.data_ptr<float>();
    const float* b = m.biases.data_ptr<float>();
    at::Tensor buffer = at::empty({tile, m.columns}, x.options());
    const std::int64_t groups = m.columns / groupSize;
    const std::int64_t wordsPerRow = m.columns * bits / 32;
    for (std::int64_t first = 0; first < m.rows; first += tile) {
        const std::int64_t count = std::min(tile, m.rows - first);
        AT_DISPATCH_FLOATING_TYPES_AND2(at::kBFloat16, at::kHalf, x.scalar_type(), "dequantize tile", [&] {
            scalar_t* o = buffer.data_ptr<scalar_t>();
            at::parallel_for(0, count, 1, [&](std::int64_t from, std::int64_t to) {
                expandRows<scalar_t>(w + first * wordsPerRow, s + first * groups, b + first * groups, from,
                                     to, m.columns, bits, groupSize, o);
            });
        });
        out.narrow(1, first, count).copy_(at::mm(flat, buffer.narrow(0, 0, count).t()));
    }
    return out.view(shape);
}

}  // namespace nimbret
