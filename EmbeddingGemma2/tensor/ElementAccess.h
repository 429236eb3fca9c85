#pragma once

// Loading and storing the working types (float32, and bfloat16 held as its 16 bits) in the fused kernels,
// and the dispatch from a tensor's type to a kernel's instance. Internal to the tensor folder's kernels.

#include <cstdint>
#include <stdexcept>

#include <ATen/core/Tensor.h>

#include "EmbeddingGemma2/tensor/VectorMath.h"

namespace nimbret {

template <class T>
struct Element;

template <>
struct Element<float> {
    NIMBRET_KERNEL static float load(float v) { return v; }
    NIMBRET_KERNEL static float store(float v) { return v; }
    // The value as an element of this type keeps it.
    NIMBRET_KERNEL static float round(float v) { return v; }
};

template <>
struct Element<std::uint16_t> {
    NIMBRET_KERNEL static float load(std::uint16_t v) { return vectormath::fromBFloat16(v); }
    NIMBRET_KERNEL static std::uint16_t store(float v) { return vectormath::toBFloat16(v); }
    NIMBRET_KERNEL static float round(float v) { return vectormath::roundedToBFloat16(v); }
};

// Calls body(T{}) with T = float for float32 tensors and std::uint16_t for bfloat16 ones; other types are
// refused.
template <class Body>
decltype(auto) dispatchWorkingType(at::ScalarType type, Body&& body) {
    if (type == at::kFloat) return body(float{});
    if (type == at::kBFloat16) return body(std::uint16_t{});
    throw std::invalid_argument("fused kernels take float32 or bfloat16 tensors");
}

}  // namespace nimbret
