#pragma once

// RMS normalisation over the last axis, fused into one pass over the data: the values are read in their
// working type (float32 or bfloat16), normalised in 32-bit floats, multiplied by the weight's values and
// written back once in the working type. Where the network's definition rounds an intermediate result to
// the working type (a scaled input, a normalised value added to a residual), these kernels round it at the
// same point, so they give what the separate steps give, up to the order of the sum of squares.

#include <optional>

#include <ATen/core/Tensor.h>

namespace nimbret {

// x [..., n] / √(mean of x² over the last axis + eps), times `weight` [n] when it is defined, in x's type.
// With `inputScale`, x is first multiplied by it and rounded to x's type (as a separate product would
// store it). The result is contiguous. Requires float32 or bfloat16 x.
at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps,
                   std::optional<float> inputScale = std::nullopt);

struct ResidualSum {
    at::Tensor sum;         // residual + rmsNorm(x)·weight, times `scale` when given
    at::Tensor normalized;  // rmsNorm(sum)·nextWeight when a next weight was given, else undefined
};

// The residual stream's step h + rmsNorm(x)·weight: the normalised value is rounded to the working type,
// added to `residual` (same shape and type as x) and rounded again; with `scale` (a one-element tensor)
// the sum is multiplied by it and rounded once more. With `nextWeight`, the normalisation of the result by
// that weight, which the next step needs, is made in the same pass.
ResidualSum addRMSNorm(const at::Tensor& residual, const at::Tensor& x, const at::Tensor& weight, float eps,
                       const at::Tensor& scale = at::Tensor(), const at::Tensor& nextWeight = at::Tensor());

}  // namespace nimbret
