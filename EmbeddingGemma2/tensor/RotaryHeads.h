#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

namespace nimbret {

// Cosines and sines of rotary angles for every position, as the rotation multiplies by them: [L, d]
// float32 tables holding values already rounded to the working type. Within each block of 2·offset values
// of a head, value j turns with value j + offset (see `normalizedHeads`).
struct RotaryTable {
    at::Tensor cos;
    at::Tensor sin;
    std::int64_t offset = 0;

    // The table of `angles` [L, offset] (one angle per position and frequency), each angle serving both
    // halves of its block, in the working type `dtype`; blocks side by side when `angles` holds several
    // [L, offset] parts along its last axis (each part becomes one block of 2·offset).
    static RotaryTable of(const at::Tensor& angles, std::int64_t offset, c10::ScalarType dtype);
};

// The per-head step between a projection and attention, in one pass: x [B, L, heads·d] (float32 or
// bfloat16) is cut into `heads` heads of d values; each head is RMS-normalised over its d values (times
// `weight` [d] when it is defined) and rounded to x's type; with a rotary table it is then rotated,
// y_j = x_j·cos_j + r_j·sin_j, where r_j = −x_{j+offset} in the first half of each block of 2·offset values
// and x_{j−offset} in the second, each product and the sum rounded to x's type as separate steps would
// be. The result is [B, heads, L, d]: contiguous with `HeadLayout::headMajor`; with `HeadLayout::tokenMajor`
// it is laid out as x is, [B, L, heads, d] in memory (the transposed view of a contiguous tensor), the
// layout in which attention reads a token's query heads side by side.
enum class HeadLayout { headMajor, tokenMajor };
at::Tensor normalizedHeads(const at::Tensor& x, std::int64_t heads, const at::Tensor& weight, float eps,
                           const RotaryTable* rotary, HeadLayout layout = HeadLayout::headMajor);

}  // namespace nimbret
