#pragma once

#include <ATen/core/Tensor.h>

namespace nimbret {

// GELU(gate) · up in one pass, GELU in its tanh form 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))), computed
// in 32-bit floats as the equal x·σ(2·√(2/π)·(x + 0.044715·x³)) and rounded once to the working type.
// `gate` and `up` have one shape and one type (float32 or bfloat16); `up` may be a slice whose rows are
// not adjacent (the per-layer inputs of one layer). Returns a contiguous tensor of that shape and type.
at::Tensor gatedGELU(const at::Tensor& gate, const at::Tensor& up);

}  // namespace nimbret
