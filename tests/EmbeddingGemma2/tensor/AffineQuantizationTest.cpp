#include "EmbeddingGemma2/tensor/AffineQuantization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "support/RoundingBounds.h"

namespace nimbret {
namespace {

struct Case {
    int bits;
    at::ScalarType dtype;
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, ErrsByAtMostHalfAStepPerGroup) {
    const auto [bits, dtype] = GetParam();
    at::manual_seed(3);
    // Groups of different ranges and signs, one constant group and one all-zero group.
    auto source = at::randn({32, 256}) * at::linspace(0.01, 3.0, 32).unsqueeze(1);
    source.narrow(0, 1, 1).narrow(1, 0, 64).fill_(0.0);
    source.narrow(0, 2, 1).narrow(1, 64, 64).fill_(-0.75);
    source.narrow(0, 3, 1).add_(5.0);  // all positive
    const auto weights = source.to(dtype);
    const auto q = quantize(weights, bits, 64);
    ASSERT_EQ(q.words.scalar_type(), at::kInt);
    EXPECT_EQ(q.words.sizes().vec(), (std::vector<std::int64_t>{32, 256 * bits / 32}));
    EXPECT_EQ(q.scales.sizes().vec(), (std::vector<std::int64_t>{32, 4}));
    EXPECT_EQ(q.scales.scalar_type(), dtype);
    EXPECT_EQ(q.biases.scalar_type(), dtype);

    const auto back = dequantize(q.words, q.scales, q.biases, bits, 64, at::kFloat);
    const auto groups = weights.to(at::kDouble).view({32, 4, 64});
    const auto halfStep = q.scales.to(at::kDouble).abs().unsqueeze(-1) * 0.5;
    const auto largest = std::get<0>(groups.abs().max(-1, true));
    // On top of half a step: the stored scale and bias each round to the matrix's type, which moves the far
    // end of the grid by at most u of |bias| + (2^bits − 1) |scale| <= 3 |largest| of the group; choosing the
    // integer and computing scale · integer + bias in floats rounds a few times more, by u of a float.
    const double u = rounding::unitRoundoff(dtype);
    const double f = rounding::unitRoundoff(at::kFloat);
    const double steps = (1 << bits) - 1;
    EXPECT_TRUE(rounding::withinBound(back.view({32, 4, 64}), groups,
                                      halfStep * (1 + 2 * steps * f) + (3 * u + 4 * f) * largest));
    // Zero and constant groups come back exactly.
    EXPECT_TRUE(back.narrow(0, 1, 1).narrow(1, 0, 64).eq(0).all().item<bool>());
    EXPECT_TRUE(back.narrow(0, 2, 1).narrow(1, 64, 64).eq(-0.75).all().item<bool>());

    const auto asBf16 = dequantize(q.words, q.scales, q.biases, bits, 64, at::kBFloat16);
    EXPECT_EQ(asBf16.scalar_type(), at::kBFloat16);
    // The same float values (up to a fused multiply-add), rounded to bfloat16 once.
    EXPECT_TRUE(rounding::withinBound(
        asBf16, back, back.abs().to(at::kDouble) * (rounding::unitRoundoff(at::kBFloat16) + 2 * f)));
}

INSTANTIATE_TEST_SUITE_P(BitsAndTypes, RoundTrip,
                         ::testing::Values(Case{4, at::kFloat}, Case{8, at::kFloat}, Case{4, at::kBFloat16},
                                           Case{8, at::kBFloat16}));

TEST(AffineQuantizationTest, EightBitsAreFinerThanFour) {
    at::manual_seed(5);
    const auto w = at::randn({64, 128});
    auto err = [&](int bits) {
        const auto q = quantize(w, bits, 64);
        return (dequantize(q.words, q.scales, q.biases, bits, 64, at::kFloat) - w).abs().max().item<float>();
    };
    EXPECT_LT(err(8) * 8, err(4));
}

// Words packed by hand, lowest bits first, decode to scale · integer + bias.
TEST(AffineQuantizationTest, PackedWordsAreReadLowestBitsFirst) {
    for (int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        const int perWord = 32 / bits;
        const std::int64_t columns = 128;
        std::vector<std::int32_t> words;
        std::vector<float> expected;
        const float scales[2][2] = {{0.5f, -0.25f}, {2.0f, 1.0f}};
        const float biases[2][2] = {{-1.0f, 3.0f}, {0.0f, -8.0f}};
        for (int row = 0; row < 2; ++row) {
            std::uint32_t word = 0;
            for (int j = 0; j < columns; ++j) {
                const std::uint32_t q = static_cast<std::uint32_t>(j * 7 + row * 3) % (1u << bits);
                word |= q << ((j % perWord) * bits);
                expected.push_back(scales[row][j / 64] * static_cast<float>(q) + biases[row][j / 64]);
                if (j % perWord == perWord - 1) {
                    words.push_back(static_cast<std::int32_t>(word));
                    word = 0;
                }
            }
        }
        const auto packed = at::tensor(words).view({2, columns / perWord});
        const auto s = at::tensor({0.5f, -0.25f, 2.0f, 1.0f}).view({2, 2});
        const auto b = at::tensor({-1.0f, 3.0f, 0.0f, -8.0f}).view({2, 2});
        const auto out = dequantize(packed, s, b, bits, 64, at::kFloat);
        EXPECT_TRUE(out.equal(at::tensor(expected).view({2, columns})));
    }
}

// Matrices padded with zero rows in some of the row blocks, with zero columns ([64, 40], [100, 40]) or with
// neither; groups narrower and wider than a block's 32 columns.
struct BlockedShape {
    std::int64_t rows;
    std::int64_t columns;
    int groupSize;
};
constexpr BlockedShape kBlockedShapes[] = {{64, 64, 32},  {48, 64, 64},   {100, 96, 32}, {64, 40, 8},
                                           {100, 40, 40}, {256, 128, 64}, {128, 64, 16}, {768, 128, 128}};

// `plain` [r, c] bfloat16 rearranged by oneDNN into the layout it calls BA16a<B>b2a, B the row block.
at::Tensor reordered(const at::Tensor& plain, const BlockedLayout& layout) {
    using Tag = dnnl::memory::format_tag;
    const std::map<std::int64_t, Tag> tags{
        {16, Tag::BA16a16b2a}, {32, Tag::BA16a32b2a}, {48, Tag::BA16a48b2a}, {64, Tag::BA16a64b2a}};
    const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
    const dnnl::memory::dims dims{layout.columns, layout.rows};
    const dnnl::memory::desc target(dims, dnnl::memory::data_type::bf16, tags.at(layout.rowBlock));
    at::Tensor bytes = at::zeros({static_cast<std::int64_t>(target.get_size())}, at::kByte);
    dnnl::memory source({dims, dnnl::memory::data_type::bf16, Tag::ba}, cpu, plain.data_ptr());
    dnnl::memory out(target, cpu, bytes.data_ptr());
    dnnl::stream stream(cpu);
    dnnl::reorder(source, out).execute(stream, source, out);
    stream.wait();
    return bytes;
}

// On four threads, so that the row blocks of the larger matrices are shared among several tasks.
class BlockedExpansionTest : public ::testing::Test {
  protected:
    void SetUp() override { at::set_num_threads(4); }
    void TearDown() override { at::set_num_threads(previous_); }

  private:
    int previous_ = at::get_num_threads();
};

// Every row block the kernels may read, whichever this machine's kernels choose.
TEST_F(BlockedExpansionTest, IsTheLibrarysRearrangingOfThePlainExpansion) {
    at::manual_seed(11);
    for (const auto [rows, columns, groupSize] : kBlockedShapes) {
        for (int bits : {4, 8}) {
            const auto q = quantize(at::randn({rows, columns}), bits, groupSize);
            const auto plain = dequantize(q.words, q.scales, q.biases, bits, groupSize, at::kBFloat16);
            for (std::int64_t rowBlock : {16, 32, 48, 64}) {
                SCOPED_TRACE(testing::Message() << rows << "x" << columns << ", group " << groupSize << ", "
                                                << bits << " bits, row block " << rowBlock);
                const BlockedLayout layout{rows, columns, rowBlock};
                const auto blocked = dequantizeBlocked(q.words, q.scales, q.biases, bits, groupSize, layout);
                const auto expected = reordered(plain, layout);
                ASSERT_EQ(blocked.numel(), expected.numel());
                EXPECT_TRUE(blocked.equal(expected));
            }
        }
    }
}

// Both quantised plans, the blocked one where the kernels read one of its layouts for the shape, on
// matrices whose blocked layout holds padding; input rows a multiple of 16 or not.
TEST(AffineQuantizationTest, QuantisedPlansAreTheProductWithTheDequantisedMatrix) {
    at::manual_seed(12);
    for (const auto [rows, columns, groupSize] : kBlockedShapes) {
        for (int bits : {4, 8}) {
            const auto q = quantize(at::randn({rows, columns}), bits, groupSize);
            const auto weights = dequantize(q.words, q.scales, q.biases, bits, groupSize, at::kFloat);
            std::vector<std::pair<ProductPlan, at::ScalarType>> plans{
                {ProductPlan::expandedPlain(q, bits, groupSize), at::kFloat},
                {ProductPlan::expandedPlain(q, bits, groupSize), at::kBFloat16}};
            if (auto blocked = ProductPlan::expandedBlocked(q, bits, groupSize))
                plans.emplace_back(std::move(*blocked), at::kBFloat16);
            for (const auto& [plan, type] : plans) {
                for (std::int64_t inputRows : {9, 32, 100}) {
                    SCOPED_TRACE(testing::Message()
                                 << rows << "x" << columns << ", " << bits << " bits, route "
                                 << static_cast<int>(plan.route()) << ", " << c10::toString(type) << ", "
                                 << inputRows << " input rows");
                    const auto x = at::randn({inputRows, columns}).to(type);
                    const auto y = plan.times(x);
                    ASSERT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{inputRows, rows}));
                    EXPECT_EQ(y.scalar_type(), type);
                    EXPECT_TRUE(rounding::isProduct(y, x, weights, type, rounding::expansionError(type)));
                }
            }
        }
    }
}

TEST(AffineQuantizationTest, UnsupportedLayoutsAreRefused) {
    const auto w = at::randn({4, 128});
    EXPECT_THROW(quantize(w, 3, 64), std::invalid_argument);
    EXPECT_THROW(quantize(w, 2, 64), std::invalid_argument);
    EXPECT_THROW(quantize(at::randn({4, 96}), 4, 64), std::invalid_argument);
    EXPECT_THROW(quantize(at::randn({128}), 4, 64), std::invalid_argument);
    const auto q = quantize(w, 4, 64);
    EXPECT_THROW(dequantize(q.words, q.scales.narrow(1, 0, 1), q.biases, 4, 64, at::kFloat),
                 std::invalid_argument);
    EXPECT_THROW(ProductPlan::expandedPlain(q, 4, 64).times(at::randn({2, 64})), std::invalid_argument);
    for (const int bits : {0, 3}) {
        EXPECT_THROW(ProductPlan::quantized(q, bits, 64, at::kFloat), std::invalid_argument);
    }
    EXPECT_THROW(dequantizeBlocked(q.words, q.scales, q.biases, 4, 64, BlockedLayout{4, 64, 64}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace nimbret
