/*
 * Packs padded batches into one run of kept positions, spreads that run into one block per row and
 * gathers it back, comparing each step with lists worked out by hand. The constructor takes the
 * mask and a multiple to which both the packed token count and the spread width are rounded up.
 * Most cases share one mask and one numbered tensor, whose values tell the row and position they
 * came from, so a misplaced element shows at once. The last case holds the inputs that must be
 * refused.
 */
#include "EmbeddingGemma2/tensor/PackedRows.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>

namespace nimbret {
namespace {

using Rows = std::vector<std::vector<std::int64_t>>;

// Row 0 keeps 2 positions, row 1 all 5 (its masked position 1 stays in place), row 2 keeps 1.
const Rows kMask = {{1, 1, 0, 0, 0}, {1, 0, 1, 1, 1}, {1, 0, 0, 0, 0}};

// The copy is made contiguous first, since the raw pointer walks memory and not the tensor's
// strides.
std::vector<std::int64_t> values(const at::Tensor& tensor) {
    const auto flat = tensor.to(at::kLong).contiguous();
    return {flat.data_ptr<std::int64_t>(), flat.data_ptr<std::int64_t>() + flat.numel()};
}

// [3, 5, 1] holding 10 · row + position + 1 at each position.
at::Tensor numbered() {
    // Shapes [3, 1] and [1, 5] broadcast to [3, 5]. Row 2, position 0 gives 20 + 0 + 1 = 21; the +
    // 1 keeps the first value apart from padding zeros.
    return (at::arange(3).view({3, 1}) * 10 + at::arange(5).view({1, 5}) + 1).view({3, 5, 1});
}

TEST(PackedRowsTest, KeepsEachRowUpToItsLastUnmaskedPosition) {
    // The rows keep 2 + 5 + 1 = 8 tokens, already a multiple of 4, while the longest row's 5
    // rounds up to a span of 8.
    const PackedRows packed(kMask, 4);
    EXPECT_EQ(packed.batch(), 3);
    EXPECT_EQ(packed.length(), 5);
    EXPECT_EQ(packed.tokens(), 8);
    EXPECT_EQ(packed.rows(), 8);
    EXPECT_EQ(packed.span(), 8);
    EXPECT_EQ(values(packed.positions()), (std::vector<std::int64_t>{0, 1, 0, 1, 2, 3, 4, 0}));
    EXPECT_EQ(values(packed.pack(numbered())), (std::vector<std::int64_t>{1, 2, 11, 12, 13, 14, 15, 21}));
    // Unpacked, what was not kept is zero.
    EXPECT_EQ(values(packed.unpack(packed.pack(numbered()))),
              (std::vector<std::int64_t>{1, 2, 0, 0, 0, 11, 12, 13, 14, 15, 21, 0, 0, 0, 0}));
    // Row 1's masked position is packed like its neighbours, so the mask has to carry its zero.
    EXPECT_EQ(values(packed.spreadMask()), (std::vector<std::int64_t>{1, 1, 0, 0, 0, 0, 0, 0,  //
                                                                      1, 0, 1, 1, 1, 0, 0, 0,  //
                                                                      1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PackedRowsTest, RoundsThePackedTokensAndTheSpreadRowsUpWithZeros) {
    // With multiples of 3, the 8 tokens become 9 rows and the longest row's 5 becomes a span of 6.
    const PackedRows packed(kMask, 3);
    EXPECT_EQ(packed.rows(), 9);
    EXPECT_EQ(packed.span(), 6);
    const auto rows = packed.pack(numbered());
    EXPECT_EQ(values(rows), (std::vector<std::int64_t>{1, 2, 11, 12, 13, 14, 15, 21, 0}));
    EXPECT_EQ(values(packed.positions()), (std::vector<std::int64_t>{0, 1, 0, 1, 2, 3, 4, 0, 0}));
    const auto spread = packed.spread(rows);
    EXPECT_EQ(values(spread), (std::vector<std::int64_t>{1, 2, 0, 0, 0, 0,       //
                                                         11, 12, 13, 14, 15, 0,  //
                                                         21, 0, 0, 0, 0, 0}));
    // Whatever the spread layout holds past a row's tokens is dropped on the way back.
    EXPECT_EQ(values(packed.gather(spread + 100)),
              (std::vector<std::int64_t>{101, 102, 111, 112, 113, 114, 115, 121, 0}));
}

TEST(PackedRowsTest, OneRowIsItsOwnSpreadLayout) {
    const PackedRows packed({{1, 1, 1, 0, 0}}, 4);
    EXPECT_EQ(packed.rows(), 4);
    EXPECT_EQ(packed.span(), 4);
    const auto rows = packed.pack(numbered().narrow(0, 0, 1));
    EXPECT_EQ(values(rows), (std::vector<std::int64_t>{1, 2, 3, 0}));
    // Three tokens round to 4 in both layouts, so the very same tensor must come back, not an
    // equal copy.
    EXPECT_TRUE(packed.spread(rows).is_same(rows));
    // The filler now holds 100, and gathering must still return it as 0.
    auto spread = rows + 100;
    EXPECT_EQ(values(packed.gather(spread)), (std::vector<std::int64_t>{101, 102, 103, 0}));
}

TEST(PackedRowsTest, MeansCountOnlyTheUnmaskedPositions) {
    // Row 1 averages 53 / 4 = 13.25: its masked 12 is packed but not counted.
    const PackedRows packed(kMask, 4);
    const auto means = packed.meanOfRows(packed.pack(numbered().to(at::kFloat)));
    EXPECT_EQ(means.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::allclose(means, at::tensor({1.5f, (11 + 13 + 14 + 15) / 4.0f, 21.0f}).view({3, 1})));
}

TEST(PackedRowsTest, RefusesRowsItCannotPack) {
    EXPECT_THROW(PackedRows({}, 4), std::invalid_argument);
    EXPECT_THROW(PackedRows({{}}, 4), std::invalid_argument);
    EXPECT_THROW(PackedRows({{1, 1}, {1}}, 4), std::invalid_argument);
    // Row 1 has no unmasked position, so it would have no last one to keep and no mean.
    EXPECT_THROW(PackedRows({{1, 1}, {0, 0}}, 4), std::invalid_argument);
    EXPECT_THROW(PackedRows({{1}}, 0), std::invalid_argument);
    const PackedRows packed(kMask, 4);
    EXPECT_THROW(packed.pack(at::zeros({3, 4, 1})), std::invalid_argument);
    EXPECT_THROW(packed.unpack(at::zeros({7, 1})), std::invalid_argument);
}

}  // namespace
}  // namespace nimbret
