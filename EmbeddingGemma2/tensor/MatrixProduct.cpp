#include "EmbeddingGemma2/tensor/MatrixProduct.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <oneapi/dnnl/dnnl.hpp>

#include <ATen/ATen.h>
#include <ATen/record_function.h>

namespace nimbret {

namespace {

using Tag = dnnl::memory::format_tag;
constexpr auto kBFloat16 = dnnl::memory::data_type::bf16;

const dnnl::engine& cpu() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::memory::desc rowMajor(std::int64_t rows, std::int64_t columns) {
    return dnnl::memory::desc({rows, columns}, kBFloat16, Tag::ab);
}

// The product of `rows` row-major input rows with the right-hand side `weights` [K, N]. oneDNN keeps the
// primitives it has made in a cache of its own, keyed by these descriptions and the calling thread's OpenMP
// thread count, so a shape that comes again costs only a lookup in that cache.
dnnl::matmul::primitive_desc productOf(std::int64_t rows, const dnnl::memory::desc& weights) {
    const auto dims = weights.dims();
    return dnnl::matmul::primitive_desc(
        dnnl::matmul::desc(rowMajor(rows, dims[0]), weights, rowMajor(rows, dims[1])), cpu());
}

// Whether oneDNN chose its block kernels ("brg…") rather than a slower route.
bool blockKernels(const dnnl::matmul::primitive_desc& product) {
    return std::string_view(product.impl_info_str()).rfind("brg", 0) == 0;
}

// `rows` contiguous bfloat16 rows at x times `weights` [K, N] into the rows at out.
void multiply(const void* x, std::int64_t rows, const dnnl::memory& weights, void* out) {
    const auto product = productOf(rows, weights.get_desc());
    thread_local dnnl::stream stream(cpu());
    dnnl::matmul(product).execute(
        stream, {{DNNL_ARG_SRC, dnnl::memory(product.src_desc(), cpu(), const_cast<void*>(x))},
                 {DNNL_ARG_WEIGHTS, weights},
                 {DNNL_ARG_DST, dnnl::memory(product.dst_desc(), cpu(), out)}});
    stream.wait();
}

// Calls product(begin, count) for each block of `rows` rows, in order.
template <class Product>
void forEachBlock(std::int64_t rows, Product product) {
    for (std::int64_t begin = 0; begin < rows;) {
        std::int64_t count = std::min(kBlockRows, rows - begin);
        if (count > kRowMultiple) count -= count % kRowMultiple;
        product(begin, count);
        begin += count;
    }
}

// x [..., K] bfloat16 times `weights` [K, N] through oneDNN -> [..., N], block by block into the result.
at::Tensor blockProduct(const at::Tensor& x, const dnnl::memory& weights) {
    RECORD_FUNCTION("nimbret::matrix_product", std::vector<c10::IValue>());
    const auto dims = weights.get_desc().dims();
    const std::int64_t columns = dims[0];
    const std::int64_t outColumns = dims[1];
    const std::int64_t rows = x.numel() / columns;
    const at::Tensor flat = x.reshape({rows, columns}).contiguous();
    at::Tensor out =
        at::empty({rows, outColumns}, flat.options().memory_format(at::MemoryFormat::Contiguous));
    const auto* in = static_cast<const at::BFloat16*>(flat.data_ptr());
    auto* o = static_cast<at::BFloat16*>(out.data_ptr());
    forEachBlock(rows, [&](std::int64_t begin, std::int64_t count) {
        multiply(in + begin * columns, count, weights, o + begin * outColumns);
    });
    auto shape = x.sizes().vec();
    shape.back() = outColumns;
    return out.view(shape);
}

// x [..., c] times the transposed `weight` [r, c] through libtorch's dense product, in blocks of rows.
at::Tensor libraryProduct(const at::Tensor& x, const at::Tensor& weight) {
    const std::int64_t columns = x.size(-1);
    const std::int64_t rows = columns == 0 ? 0 : x.numel() / columns;
    auto shape = x.sizes().vec();
    shape.back() = weight.size(0);
    if (rows <= kRowMultiple || (rows <= kBlockRows && rows % kRowMultiple == 0))
        return at::linear(x, weight).view(shape);
    const at::Tensor flat = x.reshape({rows, columns});
    at::Tensor out =
        at::empty({rows, weight.size(0)}, x.options().memory_format(at::MemoryFormat::Contiguous));
    const at::Tensor transposed = weight.t();
    // A block of whole rows of a contiguous result is itself contiguous, so the product writes in place.
    forEachBlock(rows, [&](std::int64_t begin, std::int64_t count) {
        at::Tensor block = out.narrow(0, begin, count);
        at::mm_out(block, flat.narrow(0, begin, count), transposed);
    });
    return out.view(shape);
}

// A plain matrix [r, c] as oneDNN's right-hand side [c, r], over the same bytes.
dnnl::memory plainWeights(const at::Tensor& contiguous) {
    return dnnl::memory(dnnl::memory::desc({contiguous.size(1), contiguous.size(0)}, kBFloat16, Tag::ba),
                        cpu(), contiguous.data_ptr());
}

// The layout the block kernels want for the matrix [rows, columns] in a pass's products, or nothing where
// they don't take it. The layout must not depend on the input's row count: a query's few tokens, a batch's
// passages and a block of long texts all read the same packed bytes.
std::optional<dnnl::memory::desc> findPackedLayout(std::int64_t rows, std::int64_t columns) {
    if (!fastBFloat16Products()) return std::nullopt;
    const dnnl::memory::desc any({columns, rows}, kBFloat16, Tag::any);
    const auto typical = productOf(40, any);
    if (!blockKernels(typical)) return std::nullopt;
    const dnnl::memory::desc packed = typical.weights_desc();
    for (const std::int64_t inputRows : {std::int64_t{1}, kRowMultiple, kBlockRows}) {
        const auto product = productOf(inputRows, any);
        if (!blockKernels(product) || product.weights_desc() != packed) return std::nullopt;
    }
    return packed;
}

struct BlockedTag {
    std::int64_t rowBlock;
    Tag tag;
};

// The blocked layouts by their oneDNN names: BA16a<B>b2a over the right-hand side [K = c, N = r].
constexpr BlockedTag kBlockedTags[] = {
    {16, Tag::BA16a16b2a}, {32, Tag::BA16a32b2a}, {48, Tag::BA16a48b2a}, {64, Tag::BA16a64b2a}};

// What the kernels read a matrix of one shape in: oneDNN's description, and the same as a BlockedLayout
// where it is one of kBlockedTags.
struct KnownLayout {
    std::optional<dnnl::memory::desc> packed;
    std::optional<BlockedLayout> blocked;
};

KnownLayout knownLayout(std::int64_t rows, std::int64_t columns) {
    KnownLayout known{findPackedLayout(rows, columns), std::nullopt};
    if (!known.packed) return known;
    for (const auto& [rowBlock, tag] : kBlockedTags) {
        if (*known.packed == dnnl::memory::desc({columns, rows}, kBFloat16, tag)) {
            known.blocked = BlockedLayout{rows, columns, rowBlock};
        }
    }
    return known;
}

// knownLayout, once per shape (rows and columns both positive): it builds four primitive descriptions, and
// a 4-bit pass looks the layout up for each of its products. oneDNN's choice also depends on the calling
// thread's OpenMP thread count, so the first caller's count decides. Entries are never removed, so the
// reference stays valid.
const KnownLayout& packedLayout(std::int64_t rows, std::int64_t columns) {
    static std::mutex mutex;
    static std::map<std::pair<std::int64_t, std::int64_t>, KnownLayout> found;
    const std::lock_guard lock(mutex);
    const std::pair shape(rows, columns);
    if (const auto known = found.find(shape); known != found.end()) return known->second;
    return found.emplace(shape, knownLayout(rows, columns)).first->second;
}

}  // namespace

bool fastBFloat16Products() {
    static const bool fast = [] {
        try {
            return blockKernels(productOf(16, dnnl::memory::desc({64, 64}, kBFloat16, Tag::any)));
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return fast;
}

namespace {

bool bothBFloat16(const at::Tensor& a, const at::Tensor& b) {
    return a.scalar_type() == at::kBFloat16 && b.scalar_type() == at::kBFloat16;
}

// Whether libtorch would multiply these in its bfloat16 loop, which runs on one thread and adds in bfloat16
// as well: the 32-bit float product of the same values, rounded once, is faster and exact to the last
// rounding.
bool slowBFloat16(const at::Tensor& a, const at::Tensor& b) {
    return bothBFloat16(a, b) && !fastBFloat16Products();
}

bool bothFloat(const at::Tensor& a, const at::Tensor& b) {
    return a.scalar_type() == at::kFloat && b.scalar_type() == at::kFloat;
}

dnnl::memory::desc floatDescription(const at::Tensor& t) {
    return dnnl::memory::desc(t.sizes().vec(), dnnl::memory::data_type::f32, t.strides().vec());
}

// out = a · b for float matrices or batches of them through oneDNN, whose product runs on the calling
// thread's OpenMP team (as the pass's other steps do) rather than on the BLAS library's pool of its own;
// false where oneDNN takes no such strides.
bool floatProduct(at::Tensor& out, const at::Tensor& a, const at::Tensor& b) {
    RECORD_FUNCTION("nimbret::float_product", std::vector<c10::IValue>());
    try {
        const dnnl::matmul::primitive_desc product(
            dnnl::matmul::desc(floatDescription(a), floatDescription(b), floatDescription(out)), cpu());
        thread_local dnnl::stream stream(cpu());
        dnnl::matmul(product).execute(
            stream, {{DNNL_ARG_SRC, dnnl::memory(product.src_desc(), cpu(), a.data_ptr())},
                     {DNNL_ARG_WEIGHTS, dnnl::memory(product.weights_desc(), cpu(), b.data_ptr())},
                     {DNNL_ARG_DST, dnnl::memory(product.dst_desc(), cpu(), out.data_ptr())}});
        stream.wait();
        return true;
    } catch (const dnnl::error&) {
        return false;
    }
}

bool batchShapes(const at::Tensor& out, const at::Tensor& a, const at::Tensor& b) {
    return a.dim() == 3 && b.dim() == 3 && out.dim() == 3 && a.size(0) == b.size(0) &&
           a.size(2) == b.size(1) && out.size(0) == a.size(0) && out.size(1) == a.size(1) &&
           out.size(2) == b.size(2) && a.numel() > 0 && b.numel() > 0;
}

}  // namespace

at::Tensor matrixProduct(const at::Tensor& x, const at::Tensor& weight) {
    if (weight.dim() != 2 || x.dim() < 1 || x.size(-1) != weight.size(1)) {
        throw std::invalid_argument("the input's last axis must match the matrix's columns");
    }
    if (slowBFloat16(x, weight)) {
        return matrixProduct(x.to(at::kFloat), weight.to(at::kFloat)).to(at::kBFloat16);
    }
    if (bothBFloat16(x, weight) && x.size(-1) > 0 && weight.size(0) > 0) {
        return blockProduct(x, plainWeights(weight.contiguous()));
    }
    if (bothFloat(x, weight) && x.numel() > 0 && weight.numel() > 0) {
        const std::int64_t columns = x.size(-1);
        const at::Tensor flat = x.reshape({x.numel() / columns, columns}).contiguous();
        at::Tensor out = at::empty({flat.size(0), weight.size(0)}, flat.options());
        if (floatProduct(out, flat, weight.t())) {
            auto shape = x.sizes().vec();
            shape.back() = weight.size(0);
            return out.view(shape);
        }
    }
    return libraryProduct(x, weight);
}

void batchProductInto(at::Tensor& out, const at::Tensor& a, const at::Tensor& b) {
    if (slowBFloat16(a, b)) {
        out.copy_(batchProduct(a.to(at::kFloat), b.to(at::kFloat)));
    } else if (!(bothFloat(a, b) && out.scalar_type() == at::kFloat && batchShapes(out, a, b) &&
                 floatProduct(out, a, b))) {
        at::bmm_out(out, a, b);
    }
}

at::Tensor batchProduct(const at::Tensor& a, const at::Tensor& b) {
    if (slowBFloat16(a, b)) return batchProduct(a.to(at::kFloat), b.to(at::kFloat)).to(at::kBFloat16);
    if (bothFloat(a, b) && a.dim() == 3 && b.dim() == 3) {
        at::Tensor out = at::empty({a.size(0), a.size(1), b.size(2)}, a.options());
        if (batchShapes(out, a, b) && floatProduct(out, a, b)) return out;
    }
    return at::bmm(a, b);
}

struct PrepackedMatrix::Layout {
    dnnl::memory::desc packed;
};

PrepackedMatrix::PrepackedMatrix(std::shared_ptr<const Layout> layout, at::Tensor bytes, std::int64_t rows,
                                 std::int64_t columns)
    : layout_(std::move(layout)), bytes_(std::move(bytes)), rows_(rows), columns_(columns) {}

std::optional<PrepackedMatrix> PrepackedMatrix::of(const at::Tensor& weight) {
    if (weight.dim() != 2 || weight.scalar_type() != at::kBFloat16 || weight.size(0) == 0 ||
        weight.size(1) == 0) {
        return std::nullopt;
    }
    const std::int64_t rows = weight.size(0);
    const std::int64_t columns = weight.size(1);
    const auto& packed = packedLayout(rows, columns).packed;
    if (!packed) return std::nullopt;
    at::Tensor bytes =
        at::empty({static_cast<std::int64_t>(packed->get_size())}, at::TensorOptions().dtype(at::kByte));
    const at::Tensor contiguous = weight.contiguous();
    dnnl::memory source = plainWeights(contiguous);
    dnnl::memory target(*packed, cpu(), bytes.data_ptr());
    dnnl::stream stream(cpu());
    dnnl::reorder(source, target).execute(stream, source, target);
    stream.wait();
    return PrepackedMatrix(std::make_shared<const Layout>(Layout{*packed}), std::move(bytes), rows, columns);
}

std::optional<BlockedLayout> PrepackedMatrix::blockedLayout(std::int64_t rows, std::int64_t columns) {
    if (rows <= 0 || columns <= 0) return std::nullopt;
    return packedLayout(rows, columns).blocked;
}

PrepackedMatrix PrepackedMatrix::fromBlocked(const BlockedLayout& layout, at::Tensor bytes) {
    const KnownLayout* known =
        layout.rows > 0 && layout.columns > 0 ? &packedLayout(layout.rows, layout.columns) : nullptr;
    if (!known || known->blocked != layout) {
        throw std::invalid_argument("the kernels read a matrix of this shape in another layout");
    }
    if (bytes.scalar_type() != at::kByte || bytes.dim() != 1 || !bytes.is_contiguous() ||
        bytes.numel() != 2 * layout.elements()) {
        throw std::invalid_argument("a blocked matrix is two contiguous bytes per element of its layout");
    }
    return PrepackedMatrix(std::make_shared<const Layout>(Layout{*known->packed}), std::move(bytes),
                           layout.rows, layout.columns);
}

at::Tensor PrepackedMatrix::times(const at::Tensor& x) const {
    if (x.scalar_type() != at::kBFloat16 || x.dim() < 1 || x.size(-1) != columns_) {
        throw std::invalid_argument("a packed matrix multiplies bfloat16 rows as long as its columns");
    }
    return blockProduct(x, dnnl::memory(layout_->packed, cpu(), bytes_.data_ptr()));
}

}  // namespace nimbret
