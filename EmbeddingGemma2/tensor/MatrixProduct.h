#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <ATen/core/Tensor.h>

namespace nimbret {

// Whether this processor multiplies bfloat16 matrices fast: whether oneDNN has its block kernels for them
// here (it does where the processor has AVX-512 with its byte-and-word, vector-length and
// doubleword-and-quadword instructions). Every choice between the bfloat16 and the 32-bit float route of
// the network follows this one answer. oneDNN honours ONEDNN_MAX_CPU_ISA, so setting it to AVX2 makes a
// processor with AVX-512 take, and test, the route of one without. Read once.
bool fastBFloat16Products();

// oneDNN's product kernels, and libtorch's, run several times slower on a row count of the input that is
// not a multiple of this (such as 8 texts of 1,325 tokens): the products cut their input into blocks of
// rows that are multiples of it, and the text model pads its tokens, and attention its rows of queries, up
// to one.
inline constexpr std::int64_t kRowMultiple = 16;

// x [..., c] times the transposed matrix `weight` [r, c] -> [..., r] (contiguous, x's type), for what is
// not a weight of the network (whose products take their ProductPlan). The rows of x are multiplied in
// blocks of at most `kBlockRows` rows whose count is a multiple of kRowMultiple, plus one last block of
// the remaining rows, since the products also slow down on very tall inputs. The blocks write straight
// into the result. bfloat16 products run on oneDNN's matrix-product kernels where they are fast
// (fastBFloat16Products), called directly, which is faster than libtorch's route to the same kernels
// (bench/text_model prints the products' rate). Elsewhere they are 32-bit float products of the same
// values, rounded to bfloat16 once. 32-bit float products run on oneDNN's kernels too, on the calling
// thread's OpenMP team (the pass's), not on the BLAS library's own pool of threads, which would compete
// with the team for the CPUs. Other types go through libtorch's dense product. Either way the sums add in
// 32-bit floats.
inline constexpr std::int64_t kBlockRows = 4096;
at::Tensor matrixProduct(const at::Tensor& x, const at::Tensor& weight);

// The batched product a [n, r, k] times b [n, k, c] -> [n, r, c] in a's type, as at::bmm, written into
// `out` (any strides) or a new contiguous tensor. Without fast bfloat16 products, bfloat16 batches are
// 32-bit float products of the same values rounded once, as in matrixProduct: libtorch's own loop there
// also adds in bfloat16, which errs by hundreds of times as much. Float batches run on oneDNN's kernels on
// the calling thread's OpenMP team, as matrixProduct's.
void batchProductInto(at::Tensor& out, const at::Tensor& a, const at::Tensor& b);
at::Tensor batchProduct(const at::Tensor& a, const at::Tensor& b);

// A blocked layout in which oneDNN's bfloat16 kernels read a matrix [r, c] as the right-hand side [c, r] of
// a product. The rows are cut into blocks of `rowBlock` rows, the last one padded with zero rows, and each
// row's columns into pairs (2p, 2p + 1), padded with zero pairs to a multiple of 32 columns. A block holds
// its pairs in order and, for each pair, the pair of each of its rows in turn, the two values side by side.
struct BlockedLayout {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t rowBlock = 0;

    std::int64_t rowBlocks() const { return (rows + rowBlock - 1) / rowBlock; }
    // Elements of one row block, its padding included.
    std::int64_t blockElements() const { return (columns + 31) / 32 * 32 * rowBlock; }
    std::int64_t elements() const { return rowBlocks() * blockElements(); }
    // Where the element (row, column) lies, counted in elements from the start.
    std::int64_t offset(std::int64_t row, std::int64_t column) const {
        return row / rowBlock * blockElements() + column / 2 * 2 * rowBlock + row % rowBlock * 2 + column % 2;
    }
    bool operator==(const BlockedLayout&) const = default;
};

// A bfloat16 matrix [r, c] held in the blocked layout in which oneDNN's kernels read the right-hand side of
// a product, so that multiplying by it doesn't rearrange the matrix on every call, as a product with a plain
// matrix does: on the few rows of a short text the rearranging is a large part of each product's time.
// The packed bytes are allocated through libtorch, so the memory figures count them. Immutable; copies share
// the packed bytes; multiplying from several threads at once is safe.
class PrepackedMatrix {
  public:
    // The packed copy of `weight` [r, c] bfloat16, or nothing where oneDNN has no fast kernels for it
    // (fastBFloat16Products, and the same blocked layout for every row count of the input).
    static std::optional<PrepackedMatrix> of(const at::Tensor& weight);

    // The layout the kernels read a matrix [rows, columns] in, where `of` would pack it and the layout is a
    // BlockedLayout (a row block of 16, 32, 48 or 64 rows); nothing otherwise. Found once per shape.
    static std::optional<BlockedLayout> blockedLayout(std::int64_t rows, std::int64_t columns);

    // The matrix whose bfloat16 values the caller wrote in `layout` into `bytes` (contiguous, uint8,
    // 2 · layout.elements() of them, the padding zero). Throws std::invalid_argument for another byte count
    // or a layout other than blockedLayout's for its shape.
    static PrepackedMatrix fromBlocked(const BlockedLayout& layout, at::Tensor bytes);

    std::int64_t rows() const { return rows_; }
    std::int64_t columns() const { return columns_; }

    // x [..., c] bfloat16 times the transposed matrix -> [..., r] bfloat16, contiguous, in the blocks of
    // matrixProduct. Throws std::invalid_argument for another type or a last axis other than c.
    at::Tensor times(const at::Tensor& x) const;

  private:
    struct Layout;
    PrepackedMatrix(std::shared_ptr<const Layout> layout, at::Tensor bytes, std::int64_t rows,
                    std::int64_t columns);

    std::shared_ptr<const Layout> layout_;  // oneDNN's description of the packed bytes
    at::Tensor bytes_;
    std::int64_t rows_ = 0;
    std::int64_t columns_ = 0;
};

}  // namespace nimbret
