#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace nimbret {

// A matrix [r, c] held for 32-bit float products, where the processor has no fast bfloat16 products: its
// rows in panels of kPanelRows, each panel column by column (the kPanelRows values of one column side by
// side), the last panel padded with zero rows. The values keep the type they are stored in, bfloat16 or
// 32-bit float, so a bfloat16 matrix takes half the memory of its float copy and a product reads half the
// bytes; the product widens them into floats a block at a time, which is exact. Products run on the
// calling thread's OpenMP team (the team of its pass, ComputeThreads.h), so a pass's products and its
// element-wise steps share one set of threads. Immutable; copies share the panels; multiplying from several
// threads at once is safe.
class PanelMatrix {
  public:
    static constexpr std::int64_t kPanelRows = 16;

    // The panels of `weight` [r, c] (r, c ≥ 1) in its own type. Throws std::invalid_argument for another
    // shape or a type other than bfloat16 and float32.
    static PanelMatrix of(const at::Tensor& weight);

    std::int64_t rows() const { return rows_; }
    std::int64_t columns() const { return columns_; }
    // The type the values are held in.
    c10::ScalarType type() const { return panels_.scalar_type(); }

    // x [..., c] in 32-bit floats times the transposed matrix -> [..., r] in 32-bit floats, contiguous.
    // Each element is one sum in column order, with fused multiply-adds where the processor has them.
    // Throws std::invalid_argument for another type or a last axis other than c.
    at::Tensor times(const at::Tensor& x) const;

    // Whether products run on the processor's vector kernels (AVX2 with fused multiply-adds) rather than
    // the portable ones, which processors without them take. useVectorKernels(false) makes every product
    // take the portable ones, for tests; true gives the processor's choice back.
    static bool vectorKernels();
    static void useVectorKernels(bool use);

  private:
    PanelMatrix(at::Tensor panels, std::int64_t rows, std::int64_t columns);

    at::Tensor panels_;  // [panels, c, kPanelRows]
    std::int64_t rows_ = 0;
    std::int64_t columns_ = 0;
};

}  // namespace nimbret
