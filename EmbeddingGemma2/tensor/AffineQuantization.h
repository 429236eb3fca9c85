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

// Throws std::invalid_argument unless `words` [r, c · bits / 32] (int32) with `scales` and `biases`
// [r, c / groupSize] (floating-point) are a quantised matrix of a supported layout.
void checkQuantized(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits,
                    int groupSize);

}  // namespace nimbret
