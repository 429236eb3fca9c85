/*
 * Multiplies GELU of one tensor by a second tensor, element by element, in a single pass.
 * gatedGELU checks the pair, views both as rows, allocates the result and splits the rows among
 * threads. Each thread hands its range to the kernel for the element type, which reads the inputs
 * by their own row strides and writes packed rows.
 */
#include "EmbeddingGemma2/tensor/GatedGELU.h"

#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "EmbeddingGemma2/tensor/ElementAccess.h"
#include "EmbeddingGemma2/tensor/RowView.h"

namespace nimbret {

namespace {

template <class T>
NIMBRET_KERNEL void gatedRows(const T* gate, std::int64_t gateStride, const T* up, std::int64_t upStride,
                              T* out, std::int64_t rows, std::int64_t n) {
    // The factors of the sigmoid's argument, c·x + c3·x³: c is about 1.596 and c3 about 0.0714.
    // For x = 1 the argument is about 1.667, its sigmoid 0.841, and so GELU(1) is about 0.841.
    const float c = static_cast<float>(2.0 * std::sqrt(2.0 / M_PI));
    const float c3 = c * 0.044715f;
    for (std::int64_t r = 0; r < rows; ++r) {
        const T* g = gate + r * gateStride;
        const T* u = up + r * upStride;
        T* o = out + r * n;
#pragma omp simd
        for (std::int64_t j = 0; j < n; ++j) {
            const float x = Element<T>::load(g[j]);
            const float gelu = x * vectormath::sigmoid(x * (c + c3 * x * x));
            o[j] = Element<T>::store(gelu * Element<T>::load(u[j]));
        }
    }
}

NIMBRET_VECTOR_CLONES void gatedRowsFloat(const float* gate, std::int64_t gateStride, const float* up,
                                          std::int64_t upStride, float* out, std::int64_t rows,
                                          std::int64_t n) {
    gatedRows(gate, gateStride, up, upStride, out, rows, n);
}

NIMBRET_VECTOR_CLONES void gatedRowsBFloat16(const std::uint16_t* gate, std::int64_t gateStride,
                                             const std::uint16_t* up, std::int64_t upStride,
                                             std::uint16_t* out, std::int64_t rows, std::int64_t n) {
    gatedRows(gate, gateStride, up, upStride, out, rows, n);
}

// These overloads let the generic lambda in gatedGELU reach the right kernel from the pointer type
// alone.
inline void gatedRowsOf(const float* g, std::int64_t gs, const float* u, std::int64_t us, float* o,
                        std::int64_t rows, std::int64_t n) {
    gatedRowsFloat(g, gs, u, us, o, rows, n);
}
inline void gatedRowsOf(const std::uint16_t* g, std::int64_t gs, const std::uint16_t* u, std::int64_t us,
                        std::uint16_t* o, std::int64_t rows, std::int64_t n) {
    gatedRowsBFloat16(g, gs, u, us, o, rows, n);
}

}  // namespace

at::Tensor gatedGELU(const at::Tensor& gate, const at::Tensor& up) {
    RECORD_FUNCTION("nimbret::gated_gelu", std::vector<c10::IValue>());
    // The loops take their row count and length from the gate alone, so an input of another shape
    // would be read at wrong places.
    if (gate.sizes() != up.sizes() || gate.scalar_type() != up.scalar_type()) {
        throw std::invalid_argument("the gate and its input must have one shape and one type");
    }
    const RowView g(gate);
    const RowView u(up);
    at::Tensor out = at::empty(gate.sizes(), gate.options().memory_format(at::MemoryFormat::Contiguous));
    dispatchWorkingType(gate.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        // The untyped pointer is cast because T is std::uint16_t for bfloat16, not the tensor's
        // own element type.
        T* target = static_cast<T*>(out.data_ptr());
        const std::int64_t n = g.columns;
        // A task gets at least about 16,384 elements, so small inputs don't pay for threads: n =
        // 3,072 gives a grain of 5 rows. The inner maximum avoids dividing by zero for empty rows,
        // the outer one keeps the grain at 1 for rows longer than 16,384.
        at::parallel_for(0, g.rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(n, 1)),
                         [&](std::int64_t from, std::int64_t to) {
                             gatedRowsOf(g.data<T>() + from * g.rowStride, g.rowStride,
                                         u.data<T>() + from * u.rowStride, u.rowStride, target + from * n,
                                         to - from, n);
                         });
    });
    return out;
}

}  // namespace nimbret
