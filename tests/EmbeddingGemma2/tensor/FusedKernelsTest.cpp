// The fused kernels against the separate library operations they replace, in float32 (close) and
// bfloat16, within the roundings each side makes in the working type, on contiguous and strided inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/tensor/GatedGELU.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/RMSNorm.h"
#include "EmbeddingGemma2/tensor/RotaryHeads.h"
#include "support/RoundingBounds.h"

namespace nimbret {
namespace {

constexpr float kEps = 1e-6f;

// The separate steps: float32 normalisation, times the weight, rounded to x's type.
at::Tensor separateNorm(const at::Tensor& x, const at::Tensor& weight) {
    const auto f = x.to(at::kFloat);
    auto y = f * at::rsqrt(f.square().mean(-1, true) + kEps);
    if (weight.defined()) y = y * weight.to(at::kFloat);
    return y.to(x.scalar_type());
}

// Largest difference relative to the reference's largest magnitude.
double relativeError(const at::Tensor& got, const at::Tensor& expected) {
    const auto e = expected.to(at::kDouble);
    return (got.to(at::kDouble) - e).abs().max().item<double>() / e.abs().max().item<double>();
}

// The bound of relativeError between a fused kernel and its separate steps. The steps round to the working
// type up to three times (a normalisation, a sum, a scaling), the kernel once at its end, each rounding off
// by at most the unit round-off of a value no larger than those compared; and the normalisations add the
// squares of rows of up to 64 values in 32-bit floats, in whatever order each side's kernel takes.
double tolerance(at::ScalarType type) {
    return 4 * rounding::unitRoundoff(type) + rounding::gamma(64, rounding::unitRoundoff(at::kFloat));
}

class FusedKernelsTest : public ::testing::TestWithParam<at::ScalarType> {};

TEST_P(FusedKernelsTest, RMSNormMatchesTheSeparateSteps) {
    const auto type = GetParam();
    at::manual_seed(1);
    const auto x = (at::randn({3, 5, 48}) * 4).to(type);
    const auto weight = at::randn({48}).to(type);
    EXPECT_LT(relativeError(rmsNorm(x, weight, kEps), separateNorm(x, weight)), tolerance(type));
    EXPECT_LT(relativeError(rmsNorm(x, at::Tensor(), kEps), separateNorm(x, at::Tensor())), tolerance(type));
    // A slice whose rows are not adjacent, with the input scaled (and rounded) first.
    const auto wide = (at::randn({2, 4, 6, 48}) * 3).to(type);
    const auto slice = wide.select(2, 4);
    const auto scaled = (slice * 0.125f).to(type);
    const auto fused = rmsNorm(slice, weight, kEps, 0.125f);
    EXPECT_TRUE(fused.is_contiguous());
    EXPECT_EQ(fused.sizes(), slice.sizes());
    EXPECT_LT(relativeError(fused, separateNorm(scaled, weight)), tolerance(type));
    // A row of zeros stays zero rather than becoming NaN.
    EXPECT_TRUE(rmsNorm(at::zeros({2, 48}, type), weight, kEps).eq(0).all().item<bool>());
}

TEST_P(FusedKernelsTest, ResidualStepMatchesTheSeparateSteps) {
    const auto type = GetParam();
    at::manual_seed(2);
    const auto h = at::randn({4, 7, 64}).to(type);
    const auto x = (at::randn({4, 7, 64}) * 10).to(type);
    const auto w = at::randn({64}).to(type);
    const auto next = at::randn({64}).to(type);
    const auto scale = at::full({1}, 0.75f).to(type);
    const auto plain = addRMSNorm(h, x, w, kEps);
    EXPECT_FALSE(plain.normalized.defined());
    EXPECT_LT(relativeError(plain.sum, h + separateNorm(x, w)), tolerance(type));
    const auto full = addRMSNorm(h, x, w, kEps, scale, next);
    const auto expected = (h + separateNorm(x, w)) * scale;
    EXPECT_LT(relativeError(full.sum, expected), tolerance(type));
    // The next step's normalisation is of the sum as stored.
    EXPECT_LT(relativeError(full.normalized, separateNorm(full.sum, next)), tolerance(type));
    EXPECT_THROW(addRMSNorm(h.narrow(2, 0, 32), x, w, kEps), std::invalid_argument);
    EXPECT_THROW(addRMSNorm(h, x, w, kEps, at::ones({2}, type)), std::invalid_argument);
}

TEST_P(FusedKernelsTest, GatedGELUMatchesTheTanhForm) {
    const auto type = GetParam();
    at::manual_seed(3);
    // Gates over the whole useful range, far tails included.
    const auto gate = (at::linspace(-12, 12, 6 * 40).view({6, 40}) + at::randn({6, 40}) * 0.1).to(type);
    const auto perLayer = at::randn({6, 3, 40}).to(type);
    const auto up = perLayer.select(1, 2);  // rows 120 values apart
    const auto g = gate.to(at::kDouble);
    const auto expected =
        0.5 * g * (1 + at::tanh(std::sqrt(2.0 / M_PI) * (g + 0.044715 * g.pow(3)))) * up.to(at::kDouble);
    const auto fused = gatedGELU(gate, up);
    EXPECT_LT(relativeError(fused, expected), tolerance(type));
    EXPECT_THROW(gatedGELU(gate, up.narrow(1, 0, 20)), std::invalid_argument);
}

TEST_P(FusedKernelsTest, NormalisedHeadsMatchNormRotationAndTranspose) {
    const auto type = GetParam();
    at::manual_seed(4);
    const std::int64_t B = 2, L = 9, heads = 3, d = 16;
    const auto x = (at::randn({B, L, heads * d}) * 5).to(type);
    const auto weight = at::randn({d}).to(type);
    const auto angles = at::arange(L, at::kFloat).unsqueeze(-1) * at::linspace(0.05, 1.0, d / 2).unsqueeze(0);
    // One block: the whole head turns, values j and j + d/2 together.
    const auto table = RotaryTable::of(angles, d / 2, type);
    const auto normalized = separateNorm(x.view({B, L, heads, d}), weight);
    const auto full = at::cat({angles, angles}, -1).view({1, L, 1, d});
    const auto rotated =
        at::cat({normalized.narrow(-1, d / 2, d / 2).neg(), normalized.narrow(-1, 0, d / 2)}, -1);
    const auto expected = (normalized * full.cos().to(type) + rotated * full.sin().to(type)).transpose(1, 2);
    const auto fused = normalizedHeads(x, heads, weight, kEps, &table);
    EXPECT_EQ(fused.sizes().vec(), (std::vector<std::int64_t>{B, heads, L, d}));
    EXPECT_TRUE(fused.is_contiguous());
    EXPECT_LT(relativeError(fused, expected), tolerance(type));
    // Two blocks of d/2 values, each turning its quarters together with angles of its own.
    const auto twoAxes = at::cat({angles.narrow(1, 0, d / 4), angles.narrow(1, d / 4, d / 4) * 2}, -1);
    const auto axial = RotaryTable::of(twoAxes, d / 4, type);
    const auto fusedAxial = normalizedHeads(x, heads, weight, kEps, &axial);
    for (std::int64_t part = 0; part < 2; ++part) {
        const auto slice = normalized.narrow(-1, part * d / 2, d / 2);
        const auto a = twoAxes.narrow(1, part * d / 4, d / 4);
        const auto both = at::cat({a, a}, -1).view({1, L, 1, d / 2});
        const auto turned = at::cat({slice.narrow(-1, d / 4, d / 4).neg(), slice.narrow(-1, 0, d / 4)}, -1);
        const auto want = (slice * both.cos().to(type) + turned * both.sin().to(type)).transpose(1, 2);
        EXPECT_LT(relativeError(fusedAxial.narrow(-1, part * d / 2, d / 2), want), tolerance(type)) << part;
    }
    // Without weight and table: the plain normalisation, transposed.
    EXPECT_LT(relativeError(normalizedHeads(x, heads, at::Tensor(), kEps, nullptr),
                            separateNorm(x.view({B, L, heads, d}), at::Tensor()).transpose(1, 2)),
              tolerance(type));
    EXPECT_THROW(normalizedHeads(x, 5, weight, kEps, nullptr), std::invalid_argument);
}

TEST_P(FusedKernelsTest, TokenMajorHeadsHoldTheSameValuesLaidOutAsTheInput) {
    const auto type = GetParam();
    at::manual_seed(6);
    const std::int64_t B = 2, L = 5, heads = 3, d = 16;
    const auto x = at::randn({B, L, heads * d}).to(type);
    const auto weight = at::randn({d}).to(type);
    const auto table = RotaryTable::of(at::arange(L * d / 2, at::kFloat).view({L, d / 2}) * 0.1, d / 2, type);
    const auto byHead = normalizedHeads(x, heads, weight, kEps, &table);
    const auto byToken = normalizedHeads(x, heads, weight, kEps, &table, HeadLayout::tokenMajor);
    EXPECT_EQ(byToken.sizes().vec(), (std::vector<std::int64_t>{B, heads, L, d}));
    EXPECT_TRUE(byToken.equal(byHead));
    // Each token's heads side by side, as in x.
    EXPECT_TRUE(byToken.transpose(1, 2).is_contiguous());
}

INSTANTIATE_TEST_SUITE_P(WorkingTypes, FusedKernelsTest, ::testing::Values(at::kFloat, at::kBFloat16),
                         [](const auto& info) { return std::string(c10::toString(info.param)); });

TEST(MatrixProductTest, AnyRowCountGivesTheProductOfItsValues) {
    at::manual_seed(5);
    const auto w = at::randn({24, 32});
    // Row counts below, at and across the block size, multiples of 16 or not, in a batch shape.
    for (std::int64_t rows : {1, 15, 16, 40, 4096, 4100, 2 * 4096 + 16 * 3 + 5}) {
        const auto x = at::randn({rows, 1, 32});
        const auto y = matrixProduct(x, w);
        EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{rows, 1, 24})) << rows;
        EXPECT_TRUE(y.is_contiguous());
        EXPECT_TRUE(rounding::isProduct(y, x, w, at::kFloat)) << rows;
    }
    // Strided inputs and matrices are read as the values they show.
    const auto strided = at::randn({32, 9}).t();
    EXPECT_TRUE(rounding::isProduct(matrixProduct(strided, w.t().contiguous().t()), strided, w, at::kFloat));
    EXPECT_THROW(matrixProduct(at::randn({3, 31}), w), std::invalid_argument);
}

// Attention's batches: a transposed right-hand side, and a result written into part of a larger tensor.
TEST(MatrixProductTest, BatchProductsGiveEachEntrysProduct) {
    at::manual_seed(7);
    const auto a = at::randn({3, 20, 48});
    const auto b = at::randn({3, 17, 48}).transpose(1, 2);
    const auto whole = batchProduct(a, b);
    at::Tensor wider = at::zeros({3, 20, 30});
    at::Tensor part = wider.narrow(2, 5, 17);
    batchProductInto(part, a, b);
    for (std::int64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rounding::isProduct(whole[i], a[i], b[i].t(), at::kFloat));
        EXPECT_TRUE(rounding::isProduct(part[i], a[i], b[i].t(), at::kFloat));
    }
    EXPECT_TRUE(wider.narrow(2, 0, 5).eq(0).all().item<bool>());
    EXPECT_TRUE(wider.narrow(2, 22, 8).eq(0).all().item<bool>());
}

TEST(MatrixProductTest, BFloat16ProductsPlainOrPackedGiveTheProductOfTheirValues) {
    at::manual_seed(6);
    const auto w = at::randn({40, 96}).to(at::kBFloat16);
    const auto packed = PrepackedMatrix::of(w);
    EXPECT_EQ(packed.has_value(), fastBFloat16Products());
    for (std::int64_t rows : {1, 15, 16, 40, 4100}) {
        SCOPED_TRACE(rows);
        const auto x = at::randn({rows, 1, 96}).to(at::kBFloat16);
        const auto y = matrixProduct(x, w);
        EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{rows, 1, 40}));
        EXPECT_EQ(y.scalar_type(), at::kBFloat16);
        EXPECT_TRUE(y.is_contiguous());
        EXPECT_TRUE(rounding::isProduct(y, x, w, at::kBFloat16));
        if (!packed) continue;
        const auto z = packed->times(x);
        EXPECT_EQ(z.sizes().vec(), y.sizes().vec());
        EXPECT_TRUE(rounding::isProduct(z, x, w, at::kBFloat16));
    }
    // Strided inputs and matrices are read as the values they show.
    const auto strided = at::randn({96, 9}).to(at::kBFloat16).t();
    EXPECT_TRUE(
        rounding::isProduct(matrixProduct(strided, w.t().contiguous().t()), strided, w, at::kBFloat16));
    if (!packed) return;
    EXPECT_EQ(packed->rows(), 40);
    EXPECT_EQ(packed->columns(), 96);
    EXPECT_TRUE(rounding::isProduct(packed->times(strided), strided, w, at::kBFloat16));
    EXPECT_THROW(packed->times(at::randn({3, 95}).to(at::kBFloat16)), std::invalid_argument);
    EXPECT_THROW(packed->times(at::randn({3, 96})), std::invalid_argument);
    EXPECT_FALSE(PrepackedMatrix::of(w.to(at::kFloat)));
}

// ONEDNN_MAX_CPU_ISA=AVX2 gives a processor with AVX-512 the route of one without, and the probe says so
// too. oneDNN reads the variable once, at its first use, so the case runs in a process of its own.
TEST(MatrixProductDeathTest, TheEnvironmentCapsTheProcessorRoute) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("ONEDNN_MAX_CPU_ISA", "AVX2", 1);
            const auto packed = PrepackedMatrix::of(at::randn({40, 96}).to(at::kBFloat16));
            std::fprintf(stderr, "fast %d, packed %d\n", fastBFloat16Products(), packed.has_value());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "fast 0, packed 0\n");
}

// Bytes the caller laid out are read only in the layout the kernels take for that shape, and only whole.
TEST(MatrixProductTest, BlockedBytesAreTakenOnlyWholeInTheKernelsLayout) {
    EXPECT_FALSE(PrepackedMatrix::blockedLayout(0, 96));
    const auto layout = PrepackedMatrix::blockedLayout(40, 96);
    if (!layout) GTEST_SKIP() << "the product kernels read no blocked layout on this machine";
    EXPECT_EQ(layout->rows, 40);
    EXPECT_EQ(layout->columns, 96);
    const auto bytes = at::zeros({2 * layout->elements()}, at::kByte);
    EXPECT_NO_THROW(PrepackedMatrix::fromBlocked(*layout, bytes));
    EXPECT_THROW(PrepackedMatrix::fromBlocked(*layout, bytes.narrow(0, 2, bytes.numel() - 2)),
                 std::invalid_argument);
    BlockedLayout other = *layout;
    other.rowBlock = layout->rowBlock == 64 ? 32 : 64;
    EXPECT_THROW(PrepackedMatrix::fromBlocked(other, at::zeros({2 * other.elements()}, at::kByte)),
                 std::invalid_argument);
}

}  // namespace
}  // namespace nimbret
