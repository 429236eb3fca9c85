#include "EmbeddingGemma2/tensor/PanelMatrix.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

namespace nimbret {

namespace {

constexpr std::int64_t kPanel = PanelMatrix::kPanelRows;
// Rows of x in one register tile: with two vectors of eight floats per row, 12 accumulators, the two
// vectors of the panel's column and the broadcast value fill 15 of the 16 vector registers.
constexpr int kTileRows = 6;
// Bytes of x a thread multiplies a panel by at once: a block of rows of x that stays in the second-level
// cache while the panels pass over it, each panel widened once per block.
constexpr std::int64_t kBlockBytes = 256 * 1024;
constexpr std::int64_t kMaximumBlockRows = 32 * kTileRows;

// One tile: `Rows` rows of x (stride ldx) times a panel of `depth` columns (widened, column by column,
// kPanel floats each) into the tile's kPanel columns of out (stride ldo).
using Tile = void (*)(const float* x, std::int64_t ldx, const float* panel, std::int64_t depth, float* out,
                      std::int64_t ldo);

template <int Rows>
__attribute__((target("avx2,fma"))) void tileAvx2(const float* x, std::int64_t ldx, const float* panel,
                                                  std::int64_t depth, float* out, std::int64_t ldo) {
    __m256 low[Rows], high[Rows];
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
        low[r] = _mm256_setzero_ps();
        high[r] = _mm256_setzero_ps();
    }
    for (std::int64_t k = 0; k < depth; ++k) {
        const __m256 b0 = _mm256_loadu_ps(panel + k * kPanel);
        const __m256 b1 = _mm256_loadu_ps(panel + k * kPanel + 8);
#pragma GCC unroll 6
        for (int r = 0; r < Rows; ++r) {
            const __m256 a = _mm256_broadcast_ss(x + r * ldx + k);
            low[r] = _mm256_fmadd_ps(a, b0, low[r]);
            high[r] = _mm256_fmadd_ps(a, b1, high[r]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
        _mm256_storeu_ps(out + r * ldo, low[r]);
        _mm256_storeu_ps(out + r * ldo + 8, high[r]);
    }
}

template <int Rows>
void tileGeneric(const float* x, std::int64_t ldx, const float* panel, std::int64_t depth, float* out,
                 std::int64_t ldo) {
    float sums[Rows][kPanel] = {};
    for (std::int64_t k = 0; k < depth; ++k)
        for (int r = 0; r < Rows; ++r) {
            const float a = x[r * ldx + k];
            for (std::int64_t j = 0; j < kPanel; ++j) sums[r][j] += a * panel[k * kPanel + j];
        }
    for (int r = 0; r < Rows; ++r) std::memcpy(out + r * ldo, sums[r], sizeof sums[r]);
}

// The tiles of 1 to kTileRows rows, at index rows − 1.
using Tiles = std::array<Tile, kTileRows>;

template <template <int> class Kernel>
constexpr Tiles tilesOf() {
    return {Kernel<1>::run, Kernel<2>::run, Kernel<3>::run, Kernel<4>::run, Kernel<5>::run, Kernel<6>::run};
}

template <int Rows>
struct Avx2 {
    static constexpr Tile run = tileAvx2<Rows>;
};
template <int Rows>
struct Generic {
    static constexpr Tile run = tileGeneric<Rows>;
};

// Whether tests have asked for the portable kernels.
std::atomic<bool> portableOnly{false};

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has && !portableOnly.load(std::memory_order_relaxed);
}

const Tiles& tiles() {
    static const Tiles avx2 = tilesOf<Avx2>();
    static const Tiles generic = tilesOf<Generic>();
    return hasAvx2() ? avx2 : generic;
}

// `count` bfloat16 values (a multiple of 16) as floats: a bfloat16 value is the upper half of the float.
__attribute__((target("avx2"))) void widenAvx2(const std::uint16_t* from, std::int64_t count, float* to) {
    for (std::int64_t i = 0; i < count; i += 8) {
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m256i wide = _mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16);
        _mm256_storeu_ps(to + i, _mm256_castsi256_ps(wide));
    }
}

void widenGeneric(const std::uint16_t* from, std::int64_t count, float* to) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(from[i]) << 16;
        std::memcpy(to + i, &bits, sizeof bits);
    }
}

void widen(const std::uint16_t* from, std::int64_t count, float* to) {
    if (hasAvx2()) {
        widenAvx2(from, count, to);
    } else {
        widenGeneric(from, count, to);
    }
}

// One product: `rows` rows of x [rows, columns] times the panels into out [rows, outColumns].
struct Product {
    const float* x;
    std::int64_t rows;
    std::int64_t columns;
    const void* panels;
    bool bfloat16;
    std::int64_t panelCount;
    float* out;
    std::int64_t outColumns;

    // Panel p in floats: in place for float panels, else widened into `scratch`.
    const float* panel(std::int64_t p, float* scratch) const {
        const std::int64_t offset = p * columns * kPanel;
        if (!bfloat16) return static_cast<const float*>(panels) + offset;
        widen(static_cast<const std::uint16_t*>(panels) + offset, columns * kPanel, scratch);
        return scratch;
    }

    // Panel p times the rows [begin, end) of x, tile by tile, each tile one sum over all columns.
    void multiplyPanel(std::int64_t p, std::int64_t begin, std::int64_t end, float* scratch) const {
        const Tiles& kernels = tiles();
        const float* values = panel(p, scratch);
        const std::int64_t column = p * kPanel;
        const std::int64_t width = std::min(kPanel, outColumns - column);
        for (std::int64_t r = begin; r < end; r += kTileRows) {
            const int tileRows = static_cast<int>(std::min<std::int64_t>(kTileRows, end - r));
            const Tile kernel = kernels[tileRows - 1];
            float* o = out + r * outColumns + column;
            if (width == kPanel) {
                kernel(x + r * columns, columns, values, columns, o, outColumns);
                continue;
            }
            // The last panel's padding rows have no columns of out to land in.
            float partial[kTileRows * kPanel];
            kernel(x + r * columns, columns, values, columns, partial, kPanel);
            for (int t = 0; t < tileRows; ++t)
                std::memcpy(o + t * outColumns, partial + t * kPanel, width * sizeof(float));
        }
    }

    // Shares the (block of rows, panel) cells out among the calling thread's OpenMP team, each thread a
    // run of consecutive cells, so that the work splits evenly whether the rows are few (a typed query:
    // one block, the panels shared out) or many.
    void run() const {
        const std::int64_t fitting = kBlockBytes / (columns * static_cast<std::int64_t>(sizeof(float)));
        const std::int64_t most =
            std::clamp(fitting / kTileRows * kTileRows, std::int64_t{kTileRows}, kMaximumBlockRows);
        const std::int64_t rowBlocks = (rows + most - 1) / most;
        const std::int64_t perBlock = (rows + rowBlocks - 1) / rowBlocks;
        const std::int64_t blockRows = (perBlock + kTileRows - 1) / kTileRows * kTileRows;
        const std::int64_t cells = rowBlocks * panelCount;
        at::parallel_for(0, cells, 1, [&](std::int64_t from, std::int64_t to) {
            thread_local std::vector<float> scratch;
            scratch.resize(static_cast<std::size_t>(columns * kPanel));
            for (std::int64_t cell = from; cell < to; ++cell) {
                const std::int64_t begin = cell / panelCount * blockRows;
                const std::int64_t end = std::min(rows, begin + blockRows);
                if (begin < end) multiplyPanel(cell % panelCount, begin, end, scratch.data());
            }
        });
    }
};

}  // namespace

PanelMatrix::PanelMatrix(at::Tensor panels, std::int64_t rows, std::int64_t columns)
    : panels_(std::move(panels)), rows_(rows), columns_(columns) {}

PanelMatrix PanelMatrix::of(const at::Tensor& weight) {
    if (weight.dim() != 2 || weight.size(0) == 0 || weight.size(1) == 0 ||
        (weight.scalar_type() != at::kBFloat16 && weight.scalar_type() != at::kFloat)) {
        throw std::invalid_argument("a panel matrix holds a non-empty bfloat16 or float32 matrix");
    }
    const std::int64_t rows = weight.size(0);
    const std::int64_t columns = weight.size(1);
    const std::int64_t panels = (rows + kPanel - 1) / kPanel;
    at::Tensor padded = weight;
    if (panels * kPanel != rows) {
        padded = at::zeros({panels * kPanel, columns}, weight.options());
        padded.narrow(0, 0, rows).copy_(weight);
    }
    // [panels, kPanel, c] -> [panels, c, kPanel]: each column's kPanel values side by side.
    at::Tensor held =
        padded.view({panels, kPanel, columns}).transpose(1, 2).clone(at::MemoryFormat::Contiguous);
    return PanelMatrix(std::move(held), rows, columns);
}

bool PanelMatrix::vectorKernels() {
    return hasAvx2();
}

void PanelMatrix::useVectorKernels(bool use) {
    portableOnly.store(!use, std::memory_order_relaxed);
}

at::Tensor PanelMatrix::times(const at::Tensor& x) const {
    if (x.scalar_type() != at::kFloat || x.dim() < 1 || x.size(-1) != columns_) {
        throw std::invalid_argument("a panel matrix multiplies 32-bit float rows as long as its columns");
    }
    RECORD_FUNCTION("nimbret::panel_product", std::vector<c10::IValue>());
    const std::int64_t rows = x.numel() / columns_;
    const at::Tensor flat = x.reshape({rows, columns_}).contiguous();
    at::Tensor out = at::empty({rows, rows_}, flat.options().memory_format(at::MemoryFormat::Contiguous));
    const Product product{flat.data_ptr<float>(),
                          rows,
                          columns_,
                          panels_.data_ptr(),
                          panels_.scalar_type() == at::kBFloat16,
                          panels_.size(0),
                          out.data_ptr<float>(),
                          rows_};
    if (rows > 0) product.run();
    auto shape = x.sizes().vec();
    shape.back() = rows_;
    return out.view(shape);
}

}  // namespace nimbret
