/*
 * Keeps a weight matrix in one of several forms and multiplies inputs by its transpose. The
 * factories pick the form from the working type, the processor's kernels and whether the weight is
 * quantized; times then dispatches on the form held. Packed, panel and plain matrices are ready to
 * multiply, while quantized ones stay compact and are expanded anew for every product. The choice
 * is made once, so an input must come in the type that its form accepts.
 */
#include "EmbeddingGemma2/tensor/ProductPlan.h"

#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>

namespace nimbret {

namespace {

// Joins several lambdas into one callable for std::visit, which picks the overload by the
// alternative held. An alternative that no lambda accepts fails to compile.
template <class... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};
template <class... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

}  // namespace

ProductPlan::ProductPlan(Held held, std::int64_t rows, std::int64_t columns)
    : held_(std::move(held)), rows_(rows), columns_(columns) {}

std::optional<ProductPlan> ProductPlan::held(const at::Tensor& weight, c10::ScalarType dtype) {
    // An empty matrix gets no plan, since PanelMatrix::of would throw for it. Empty tensors of
    // other ranks go on to the type's own route.
    if (weight.dim() == 2 && weight.numel() == 0) return std::nullopt;
    if (dtype == at::kFloat) return panels(weight);
    if (dtype == at::kBFloat16) return packed(weight);
    throw std::invalid_argument("the working type is bfloat16 or float32");
}

// Unlike held, this returns a plan or throws: where no blocked layout fits the shape, bfloat16
// falls back to the plain expansion that the other types take.
ProductPlan ProductPlan::quantized(const QuantizedMatrix& weight, int bits, int groupSize,
                                   c10::ScalarType dtype) {
    if (dtype == at::kBFloat16) {
        if (auto blocked = expandedBlocked(weight, bits, groupSize)) return std::move(*blocked);
    }
    return expandedPlain(weight, bits, groupSize);
}

std::optional<ProductPlan> ProductPlan::packed(const at::Tensor& weight) {
    if (!fastBFloat16Products()) return std::nullopt;
    // A float weight is rounded to bfloat16 here; the kernels were asked about first, so that no
    // conversion is made for nothing.
    std::optional<PrepackedMatrix> matrix = PrepackedMatrix::of(weight.to(at::kBFloat16));
    if (!matrix) return std::nullopt;
    // Read before the move: function arguments have no fixed order of evaluation, so the matrix
    // might already be moved from.
    const std::int64_t rows = matrix->rows(), columns = matrix->columns();
    return ProductPlan(std::move(*matrix), rows, columns);
}

ProductPlan ProductPlan::panels(const at::Tensor& weight) {
    PanelMatrix matrix = PanelMatrix::of(weight);
    const std::int64_t rows = matrix.rows(), columns = matrix.columns();
    return ProductPlan(std::move(matrix), rows, columns);
}

// Holds the tensor itself, sharing its storage with the caller, and accepts an empty matrix, which
// held turns away.
ProductPlan ProductPlan::plain(const at::Tensor& weight) {
    if (weight.dim() != 2) throw std::invalid_argument("a product plan holds a matrix");
    return ProductPlan(weight, weight.size(0), weight.size(1));
}

ProductPlan::Quantized ProductPlan::checked(const QuantizedMatrix& weight, int bits, int groupSize) {
    checkQuantized(weight.words, weight.scales, weight.biases, bits, groupSize);
    // In the form the expansions read, so that no product converts them.
    return {{weight.words.contiguous(), weight.scales.to(at::kFloat).contiguous(),
             weight.biases.to(at::kFloat).contiguous()},
            bits,
            groupSize};
}

std::optional<ProductPlan> ProductPlan::expandedBlocked(const QuantizedMatrix& weight, int bits,
                                                        int groupSize) {
    Quantized quantized = checked(weight, bits, groupSize);
    const auto [rows, columns] = quantized.shape();
    const std::optional<BlockedLayout> layout = PrepackedMatrix::blockedLayout(rows, columns);
    // No layout is an ordinary outcome, which quantized answers with expandedPlain; invalid input
    // throws in checked instead.
    if (!layout) return std::nullopt;
    return ProductPlan(Blocked{std::move(quantized), *layout}, rows, columns);
}

ProductPlan ProductPlan::expandedPlain(const QuantizedMatrix& weight, int bits, int groupSize) {
    Quantized quantized = checked(weight, bits, groupSize);
    const auto [rows, columns] = quantized.shape();
    return ProductPlan(std::move(quantized), rows, columns);
}

at::Tensor ProductPlan::times(const at::Tensor& x) const {
    if (x.dim() < 1 || x.size(-1) != columns_) {
        throw std::invalid_argument("the input's last axis must match the matrix's columns");
    }
    // The packed and panel forms throw unless x is bfloat16 or 32-bit float respectively.
    return std::visit(Overloaded{
                          [&](const PrepackedMatrix& matrix) { return matrix.times(x); },
                          [&](const PanelMatrix& matrix) { return matrix.times(x); },
                          [&](const at::Tensor& matrix) { return matrixProduct(x, matrix); },
                          [&](const Blocked& blocked) {
                              const QuantizedMatrix& m = blocked.quantized.matrix;
                              // Expands straight into the kernels' layout, so the product needs no
                              // rearranging. A 20 × 40 matrix with row blocks of 16 takes 2 blocks
                              // of 64 · 16 elements, 4,096 bytes in all, and fromBlocked throws
                              // for any other size.
                              const at::Tensor bytes =
                                  dequantizeBlocked(m.words, m.scales, m.biases, blocked.quantized.bits,
                                                    blocked.quantized.groupSize, blocked.layout);
                              return PrepackedMatrix::fromBlocked(blocked.layout, bytes).times(x);
                          },
                          [&](const Quantized& quantized) {
                              const QuantizedMatrix& m = quantized.matrix;
                              // Expanding in x's type gives both sides of the product one type.
                              // The expanded matrix is a temporary of this call; the plan keeps
                              // just the quantized form.
                              return matrixProduct(x, dequantize(m.words, m.scales, m.biases, quantized.bits,
                                                                 quantized.groupSize, x.scalar_type()));
                          },
                      },
                      held_);
}

}  // namespace nimbret
