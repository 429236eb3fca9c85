#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/PanelMatrix.h"

namespace nimbret {

// How a network's weight matrix [r, c] is held and multiplied by: its route, chosen once when the weights
// are loaded from the processor's probe (fastBFloat16Products) and the working type, and then the only one
// its products take. Every route computes x [..., c] times the transposed matrix -> [..., r] in x's type,
// each sum in 32-bit floats. Immutable; copies share the held matrix; multiplying from several threads at
// once is safe.
class ProductPlan {
  public:
    enum class Route {
        // bfloat16, held in the blocked layout of oneDNN's kernels (PrepackedMatrix).
        packed,
        // 32-bit floats, the matrix held in panels in the type it is stored in (PanelMatrix).
        panels,
        // The matrix as it is, through matrixProduct.
        plain,
        // Quantised, expanded for each product straight into the blocked layout of the bfloat16 kernels
        // (dequantizeBlocked), which read it as it is.
        expandedBlocked,
        // Quantised, expanded for each product into a plain matrix of x's type, through matrixProduct.
        expandedPlain,
    };

    // The route a weight store takes for a matrix `weight` [r, c] (bfloat16 or float32, as stored) that it
    // only multiplies by, where one holds it in a layout of its own: packed in a bfloat16 store where the
    // processor multiplies bfloat16 fast, panels in the stored type in a float32 store; nothing otherwise
    // or for an empty matrix (the store then keeps the plain matrix in its working type). Throws
    // std::invalid_argument for a working type other than bfloat16 and float32.
    static std::optional<ProductPlan> held(const at::Tensor& weight, c10::ScalarType dtype);
    // The route of a quantised matrix in a store working in `dtype`: expandedBlocked for bfloat16 where the
    // kernels read a blocked layout for its shape, else expandedPlain. Throws std::invalid_argument on
    // mismatched shapes or types (AffineQuantization.h).
    static ProductPlan quantized(const QuantizedMatrix& weight, int bits, int groupSize,
                                 c10::ScalarType dtype);

    // Each route on its own, for tests and benchmarks: packed and expandedBlocked give nothing where the
    // processor has no such kernels for the matrix (packed converts the matrix to bfloat16 first).
    static std::optional<ProductPlan> packed(const at::Tensor& weight);
    static ProductPlan panels(const at::Tensor& weight);
    static ProductPlan plain(const at::Tensor& weight);
    static std::optional<ProductPlan> expandedBlocked(const QuantizedMatrix& weight, int bits, int groupSize);
    static ProductPlan expandedPlain(const QuantizedMatrix& weight, int bits, int groupSize);

    Route route() const { return static_cast<Route>(held_.index()); }
    std::int64_t rows() const { return rows_; }
    std::int64_t columns() const { return columns_; }

    // x [..., c] times the transposed matrix -> [..., r], contiguous, in x's type: bfloat16 on the packed
    // and expandedBlocked routes, 32-bit floats on the panels route, either on the others (the plain
    // matrix's type). Throws std::invalid_argument for a last axis other than c or a type the route does
    // not take.
    at::Tensor times(const at::Tensor& x) const;

  private:
    struct Quantized {
        QuantizedMatrix matrix;  // scales and biases in 32-bit floats
        int bits;
        int groupSize;

        // The matrix's rows and columns, as the packed words hold them.
        std::pair<std::int64_t, std::int64_t> shape() const {
            return {matrix.words.size(0), matrix.words.size(1) * (32 / bits)};
        }
    };
    struct Blocked {
        Quantized quantized;
        BlockedLayout layout;  // found once, here, rather than looked up per product
    };
    // In the order of Route.
    using Held = std::variant<PrepackedMatrix, PanelMatrix, at::Tensor, Blocked, Quantized>;

    ProductPlan(Held held, std::int64_t rows, std::int64_t columns);
    static Quantized checked(const QuantizedMatrix& weight, int bits, int groupSize);

    Held held_;
    std::int64_t rows_ = 0;
    std::int64_t columns_ = 0;
};

}  // namespace nimbret
