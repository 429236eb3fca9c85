#include "EmbeddingGemma2/tensor/Attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <ATen/ATen.h>

#include "support/RoundingBounds.h"

namespace nimbret {
namespace {

// Attention written out score by score: query head h reads key/value head h / (A / K).
at::Tensor naiveAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                          const at::Tensor& mask) {
    const auto B = q.size(0), A = q.size(1), L = q.size(2), D = q.size(3), K = k.size(1), S = k.size(2);
    auto out = at::zeros({B, A, L, D}, at::kDouble);
    const auto qd = q.to(at::kDouble), kd = k.to(at::kDouble), vd = v.to(at::kDouble);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t h = 0; h < A; ++h) {
            const int64_t kv = h / (A / K);
            for (int64_t i = 0; i < L; ++i) {
                std::vector<double> scores(S);
                double top = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < S; ++j) {
                    const bool seen =
                        !mask.defined() ||
                        mask.index({b, mask.size(1) == 1 ? 0 : h, mask.size(2) == 1 ? 0 : i, j}).item<bool>();
                    // A masked score is the lowest finite float, as the kernel uses.
                    scores[j] = seen ? scale * qd[b][h][i].dot(kd[b][kv][j]).item<double>()
                                     : static_cast<double>(std::numeric_limits<float>::lowest());
                    top = std::max(top, scores[j]);
                }
                double total = 0;
                for (auto& s : scores) total += (s = std::exp(s - top));
                for (int64_t j = 0; j < S; ++j) out[b][h][i] += vd[b][kv][j] * (scores[j] / total);
            }
        }
    }
    return out;
}

// The bound on each output of bfloat16 attention against `exact`, the attention of the same values in
// doubles. A score errs by ε, at most its own rounding plus the float sum of its d products; scores that err
// by at most ε move each weight of the softmax by a factor within e^±2ε, and the weights round once. The
// output is a float sum of S weighted values, rounded once; the weights add up to one, so the values'
// largest magnitude bounds every sum of weighted magnitudes.
at::Tensor bfloat16AttentionBound(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                  const at::Tensor& exact) {
    const double u = rounding::unitRoundoff(at::kBFloat16);
    const double f = rounding::unitRoundoff(at::kFloat);
    const auto group = q.size(1) / k.size(1);
    const auto qd = q.to(at::kDouble);
    const auto kd = k.to(at::kDouble).repeat_interleave(group, 1);
    const auto vd = v.to(at::kDouble).repeat_interleave(group, 1);
    const auto scores = scale * at::matmul(qd, kd.transpose(-1, -2)).abs();
    const auto magnitudes = scale * at::matmul(qd.abs(), kd.abs().transpose(-1, -2));
    const auto epsilon =
        std::get<0>((u * scores + rounding::gamma(q.size(-1), f) * magnitudes).max(-1, true));
    const auto weights = (2 * epsilon).exp() - 1 + u + 8 * f + rounding::gamma(k.size(2), f);
    const auto largest = std::get<0>(vd.abs().max(2, true));
    return u * exact.abs() + (1 + u) * weights * largest;
}

TEST(AttentionTest, GroupedHeadsMatchTheNaiveFormula) {
    at::manual_seed(1);
    const auto q = at::randn({2, 4, 5, 8});
    const auto k = at::randn({2, 2, 5, 8});
    const auto v = at::randn({2, 2, 5, 8});
    for (double scale : {1.0, 0.125}) {
        const auto out = scaledDotProductAttention(q, k, v, scale, at::Tensor());
        EXPECT_TRUE(
            at::allclose(out.to(at::kDouble), naiveAttention(q, k, v, scale, at::Tensor()), 1e-5, 1e-5));
    }
}

TEST(AttentionTest, MasksHideKeysAndAQueryThatSeesNothingStaysFinite) {
    at::manual_seed(2);
    const auto q = at::randn({2, 4, 5, 8});
    const auto k = at::randn({2, 1, 5, 8});
    const auto v = at::randn({2, 1, 5, 8});
    // Per-query mask with one query (batch 1, position 2) that sees no key at all.
    auto mask = at::rand({2, 1, 5, 5}).gt(0.4);
    mask.index_put_({1, 0, 2}, false);
    const auto out = scaledDotProductAttention(q, k, v, 1.0, mask);
    EXPECT_TRUE(at::isfinite(out).all().item<bool>());
    EXPECT_TRUE(at::allclose(out.to(at::kDouble), naiveAttention(q, k, v, 1.0, mask), 1e-5, 1e-5));
    // Seeing nothing averages every value.
    EXPECT_TRUE(at::allclose(out[1][0][2], v[1][0].mean(0), 1e-5, 1e-5));

    // A mask per head.
    const auto perHead = at::rand({2, 4, 5, 5}).gt(0.3);
    EXPECT_TRUE(at::allclose(scaledDotProductAttention(q, k, v, 0.5, perHead).to(at::kDouble),
                             naiveAttention(q, k, v, 0.5, perHead), 1e-5, 1e-5));
}

TEST(AttentionTest, BFloat16FullyMaskedRowsStayFinite) {
    at::manual_seed(3);
    const auto q = at::randn({1, 2, 4, 16}).to(at::kBFloat16);
    const auto k = at::randn({1, 1, 4, 16}).to(at::kBFloat16);
    const auto v = at::randn({1, 1, 4, 16}).to(at::kBFloat16);
    const auto mask = bandMask(at::tensor({0, 0, 0, 0}).view({1, 4}), 1);
    const auto out = scaledDotProductAttention(q, k, v, 1.0, mask);
    EXPECT_EQ(out.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::isfinite(out.to(at::kFloat)).all().item<bool>());
    const auto partial = bandMask(at::tensor({1, 1, 0, 1}).view({1, 4}), std::nullopt);
    const auto exact = naiveAttention(q, k, v, 1.0, partial);
    EXPECT_TRUE(rounding::withinBound(scaledDotProductAttention(q, k, v, 1.0, partial), exact,
                                      bfloat16AttentionBound(q, k, v, 1.0, exact)));
}

TEST(AttentionTest, AWindowHidesFarKeysLikeTheBandMask) {
    at::manual_seed(4);
    const std::int64_t L = 300;  // several query blocks
    const auto q = at::randn({2, 4, L, 8});
    const auto k = at::randn({2, 2, L, 8});
    const auto v = at::randn({2, 2, L, 8});
    auto keys = at::ones({2, L}, at::kInt);
    keys.narrow(1, 250, 50)[1].zero_();  // padding at the end of the second row
    for (std::int64_t window : {0, 3, 40}) {
        SCOPED_TRACE(window);
        const auto mask = bandMask(keys, window);
        const auto banded = scaledDotProductAttention(q, k, v, 0.5, bandMask(keys, std::nullopt), window);
        const auto full = scaledDotProductAttention(q, k, v, 0.5, mask);
        EXPECT_TRUE(at::isfinite(banded).all().item<bool>());
        EXPECT_TRUE(at::allclose(banded[0], full[0], 1e-5, 1e-6));
        EXPECT_TRUE(at::allclose(banded[1].narrow(1, 0, 250), full[1].narrow(1, 0, 250), 1e-5, 1e-6));
    }
    // Without any other mask the window alone is the band.
    EXPECT_TRUE(at::allclose(scaledDotProductAttention(q, k, v, 1.0, at::Tensor(), 5),
                             scaledDotProductAttention(q, k, v, 1.0, bandMask(at::ones({2, L}), 5)), 1e-5,
                             1e-6));
    EXPECT_THROW(scaledDotProductAttention(q, k, v, 1.0, at::Tensor(), -1), std::invalid_argument);
    // A window wider than any sequence is no window at all.
    EXPECT_TRUE(at::allclose(
        scaledDotProductAttention(q, k, v, 1.0, at::Tensor(), std::numeric_limits<std::int64_t>::max()),
        scaledDotProductAttention(q, k, v, 1.0, at::Tensor()), 1e-5, 1e-6));
    // Values of another element type than the keys are refused, not copied with the keys' row size.
    EXPECT_THROW(scaledDotProductAttention(q, k, v.to(at::kBFloat16), 1.0, at::Tensor(), 5),
                 std::invalid_argument);
}

// The text model's layout: one key/value head, queries token by token ([B, L, A, d] in memory), a length
// that is not a whole number of query blocks and padding at the end of a row.
TEST(AttentionTest, TokenMajorQueriesOfOneKeyValueHeadGiveTokenMajorResults) {
    at::manual_seed(5);
    const std::int64_t B = 2, A = 4, L = 40, D = 8;
    const auto q = at::randn({B, L, A, D}).transpose(1, 2);
    const auto k = at::randn({B, 1, L, D});
    const auto v = at::randn({B, 1, L, D});
    auto keys = at::ones({B, L}, at::kInt);
    keys.narrow(1, 35, 5)[1].zero_();
    for (const std::optional<std::int64_t> window :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(3)}) {
        SCOPED_TRACE(window.value_or(-1));
        const auto out = scaledDotProductAttention(q, k, v, 0.5, bandMask(keys, std::nullopt), window);
        EXPECT_TRUE(out.transpose(1, 2).is_contiguous());
        const auto expected =
            naiveAttention(q.contiguous(), k, v, 0.5, bandMask(keys, window)).to(at::kFloat);
        EXPECT_TRUE(at::allclose(out[0], expected[0], 1e-5, 1e-6));
        EXPECT_TRUE(at::allclose(out[1].narrow(1, 0, 35), expected[1].narrow(1, 0, 35), 1e-5, 1e-6));
    }
}

// Float attention over every key goes a few query rows at a time: lengths that end partway through a block
// of rows and through a panel of keys, a head size that is not a whole number of panels, grouped heads,
// padding, and a batch entry whose keys are all hidden (each of its queries averages every value).
TEST(AttentionTest, FloatBlocksOfQueriesMatchTheNaiveFormula) {
    at::manual_seed(6);
    const std::int64_t B = 3, A = 6, K = 2, L = 37, D = 20;
    const auto q = at::randn({B, A, L, D});
    const auto k = at::randn({B, K, L, D});
    const auto v = at::randn({B, K, L, D});
    auto keys = at::ones({B, L}, at::kInt);
    keys[1].narrow(0, 30, 7).zero_();
    keys[2].zero_();
    const auto mask = bandMask(keys, std::nullopt);
    const auto out = scaledDotProductAttention(q, k, v, 0.25, mask);
    EXPECT_TRUE(at::allclose(out.to(at::kDouble), naiveAttention(q, k, v, 0.25, mask), 1e-5, 1e-5));
    const auto averages = v[2].mean(1, true).repeat_interleave(A / K, 0).expand({A, L, D});
    EXPECT_TRUE(at::allclose(out[2], averages, 1e-5, 1e-5));
}

TEST(AttentionTest, BandMaskCombinesPaddingAndWindow) {
    const auto keys = at::tensor({1, 1, 1, 1, 0}).view({1, 5});
    const auto padding = bandMask(keys, std::nullopt);
    EXPECT_EQ(padding.sizes().vec(), (std::vector<int64_t>{1, 1, 1, 5}));
    EXPECT_TRUE(padding.view({5}).equal(at::tensor({1, 1, 1, 1, 0}).to(at::kBool)));

    const auto band = bandMask(keys, 1);
    EXPECT_EQ(band.sizes().vec(), (std::vector<int64_t>{1, 1, 5, 5}));
    const auto expected = at::tensor({1, 1, 0, 0, 0,  //
                                      1, 1, 1, 0, 0,  //
                                      0, 1, 1, 1, 0,  //
                                      0, 0, 1, 1, 0,  //
                                      0, 0, 0, 1, 0})
                              .to(at::kBool)
                              .view({1, 1, 5, 5});
    EXPECT_TRUE(band.equal(expected));
    // Window 0: every key sees only itself.
    EXPECT_TRUE(bandMask(at::ones({1, 3}, at::kInt), 0).view({3, 3}).equal(at::eye(3).to(at::kBool)));
}

}  // namespace
}  // namespace nimbret
