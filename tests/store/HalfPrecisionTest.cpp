/*
 * Checks the conversion between float and 16-bit half precision, the byte form in which halves are
 * stored, and the dot products computed on them. Narrowing is tested at its rounding borders,
 * widening over all bit patterns, and the products against plain sums in double.
 */
#include "NimbretCore/store/HalfPrecision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "NimbretCore/store/HalfDotProducts.h"

namespace nimbret {
namespace {

TEST(HalfPrecision, RoundsToNearestEvenAndOverflowsToInfinity) {
    struct Case {
        float value;
        std::uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},                             // largest finite
        {65519.0f, 0x7bff},                             // below the midpoint to infinity
        {65520.0f, 0x7c00},                             // the midpoint rounds to even: infinity
        {-1e9f, 0xfc00},                                //
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},         // tie between 1 and 1 + 2^-10: the even one
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},     // tie between odd 0x3c01 and even 0x3c02
        {1.0f + 1.1f * std::ldexp(1.0f, -11), 0x3c01},  // just above the tie
        {std::ldexp(1.0f, -24), 0x0001},                // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},                // tie between 0 and the smallest subnormal
        {3 * std::ldexp(1.0f, -25), 0x0002},            // tie between 1 and 2 subnormal steps
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halfFromFloat(c.value), c.half) << c.value;
    }
    // NaN is unequal to itself, so the round trip is checked with isnan() and not against a
    // pattern.
    EXPECT_TRUE(std::isnan(floatFromHalf(halfFromFloat(std::nanf("")))));
}

TEST(HalfPrecision, WideningIsExactForEveryValue) {
    // The counter is wider than 16 bits; a 16-bit one would wrap from 0xffff to 0 and the loop
    // would not end.
    for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
        auto half = static_cast<std::uint16_t>(bits);
        float wide = floatFromHalf(half);
        // NaN patterns are skipped because their spare bits need not come back the same.
        if (std::isnan(wide)) continue;
        ASSERT_EQ(halfFromFloat(wide), half) << bits;
    }
    // The exponent field 13 means 2^-2 and the fraction is 341/1024, so the value is (1 +
    // 341/1024) / 4.
    EXPECT_EQ(floatFromHalf(0x3555), 0.333251953125f);
}

TEST(HalfPrecision, StoredFormIsLittleEndianWithoutHeader) {
    const float values[] = {1.0f, -2.0f};
    EXPECT_EQ(halfBytes(values), (std::vector<std::uint8_t>{0x00, 0x3c, 0x00, 0xc0}));
    // The fifth byte is half a value and is dropped.
    const std::uint8_t odd[] = {0x00, 0x3c, 0x00, 0xc0, 0x7f};
    EXPECT_EQ(halvesFromBytes(odd), (std::vector<std::uint16_t>{0x3c00, 0xc000}));
}

TEST(HalfDotProducts, MatchesDoubleSumsForAnyDimensionAndRowCount) {
    // The fixed seed repeats the same numbers on each run.
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    // Dimensions below, at and above 8, and row counts around 4, reach both full blocks and
    // remainders if the kernel works in groups.
    for (std::size_t dimension : {1u, 7u, 8u, 13u, 768u}) {
        for (std::size_t m : {1u, 3u, 4u, 9u}) {
            std::vector<std::uint16_t> rows(m * dimension);
            std::vector<float> query(dimension);
            for (auto& value : rows) value = halfFromFloat(normal(random));
            for (auto& value : query) value = normal(random);
            std::vector<float> scores(m);
            halfDotProducts(rows.data(), m, dimension, query.data(), scores.data());
            for (std::size_t r = 0; r < m; ++r) {
                double expected = 0, magnitude = 0;
                for (std::size_t k = 0; k < dimension; ++k) {
                    // Rows lie one after another, so element k of row r is at r * dimension + k.
                    double product = double(floatFromHalf(rows[r * dimension + k])) * query[k];
                    expected += product;
                    magnitude += std::abs(product);
                }
                // Rounding error grows with the sizes of the products, not with their sum, which
                // may cancel to almost nothing. The added 1 keeps the tolerance above zero.
                EXPECT_NEAR(scores[r], expected, 1e-5 * (magnitude + 1))
                    << dimension << "x" << m << " row " << r;
            }
        }
    }
}

}  // namespace
}  // namespace nimbret
