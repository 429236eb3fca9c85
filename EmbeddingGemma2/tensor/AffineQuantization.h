#pragma once

// Grouped affine quantisation of weight matrices. A matrix [r, c] is cut along each row into groups of
// `groupSize` consecutive elements; each group has one scale s and one bias b, and each element is stored as
// an unsigned integer q of `bits` bits standing for s·q + b. The integers are packed 32 / bits to an unsigned
// 32-bit word, lowest bits first: element j of a row lies in word j / (32 / bits) at bit offset
// (j % (32 / bits)) · bits. The packed matrix is [r, c · bits / 32] (c / 8 words per row at 4 bits, c / 4 at
// 8 bits); scales and biases are [r, c / groupSize].
//
// Packed words are carried by int32 tensors of the same bits (libtorch has no unsigned 32-bit type).
// Supported: bits 4 or 8, a group size that is a multiple of 32 / bits and divides c.

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/tensor/MatrixProduct.h"

namespace nimbret {

struct QuantizedMatrix {
    at::Tensor words;   // int32 [r, c · bits / 32]
    at::Tensor scales;  // [r, c / groupSize], the source matrix's floating-point type
    at::Tensor biases;  // same shape and type as scales
};

// Quantises the floating-point matrix `weights` [r, c]. Each group's bias is its extreme value of larger
// magnitude, and its step spans the group's range in at most 2^bits − 1 steps with zero on the grid; scales
// and biases are rounded to the matrix's type before the integers are chosen against them, so the round
// trip errs by at most half a step (plus the rounding of the stored scale and bias) per element. Throws
// std::invalid_argument for another rank, bit count or a group size that does not divide c.
QuantizedMatrix quantize(const at::Tensor& weights, int bits, int groupSize);

// The matrix [r, c] that packed `words` [r, c · bits / 32] with `scales` and `biases` [r, c / groupSize]
// stand for, in `dtype` (values computed in 32-bit floats). Throws std::invalid_argument on mismatched
// shapes or types.
at::Tensor dequantize(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits,
                      int groupSize, c10::ScalarType dtype);

// The bytes of the matrix that `dequantize` gives in bfloat16, written straight into `layout`, a layout of
// the matrix's shape (PrepackedMatrix::blockedLayout gives the one the product kernels read), its padding
// zero: 2 · layout.elements() uint8. Throws std::invalid_argument on mismatched shapes or types.
at::Tensor dequantizeBlocked(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases,
                             int bits, int groupSize, const BlockedLayout& layout);

// x times the transposed quantised matrix: x [..., c] → [..., r], in x's type. The weights stay packed
// between calls. For up to `kTiledRows` rows of float32 or bfloat16 x (a few tokens) the product runs tile
// by tile (`quantizedMatmulTiled`); a taller input expands the whole matrix once and multiplies by it. For
// bfloat16 x, where the product kernels read the matrix in a BlockedLayout, the expansion writes that
// layout (`dequantizeBlocked`) and the packed product (PrepackedMatrix) reads it as it is; otherwise the
// expansion is a plain temporary of x's type, which matrixProduct multiplies by. The row count alone
// decides, since both paths' costs grow with r · c: on the network's matrices ([2048, 512], [512, 2048],
// [256, 512] and their like) the tiled product is the faster one up to about 8 rows, and past them the
// expansion (a fixed cost per matrix) is repaid by the dense product's speed.
at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& words, const at::Tensor& scales,
                           const at::Tensor& biases, int bits, int groupSize);

// The tiled product: each thread expands the matrix a tile of 16 rows at a time into a buffer of its own
// that stays in its core's cache (the values rounded to x's type, as the dense product would see them) and
// multiplies every row of x by the tile in 32-bit floats; no whole expanded matrix is ever made and the
// weights are read packed, a quarter (at 4 bits) of the bytes of the expanded matrix. Requires float32 or
// bfloat16 x. Its arithmetic is plain vector code, so it only pays for short inputs.
at::Tensor quantizedMatmulTiled(const at::Tensor& x, const at::Tensor& words, const at::Tensor& scales,
                                const at::Tensor& biases, int bits, int groupSize);

inline constexpr std::int64_t kTiledRows = 8;

}  // namespace nimbret
