#include "NimbretCore/store/VectorIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "NimbretCore/store/HalfPrecision.h"

namespace nimbret {
namespace {

constexpr std::size_t dimension = 9;  // not a multiple of the SIMD width, so the tails are exercised

// A row whose score against `axisQuery()` is `score` (which must be exact in half precision).
std::vector<float> scored(float score) {
    std::vector<float> vector(dimension, 0.0f);
    vector[0] = score;
    vector[dimension - 1] = 0.25f;  // scores nothing against the query, but is stored and widened
    return vector;
}

std::vector<float> axisQuery() {
    std::vector<float> query(dimension, 0.0f);
    query[0] = 1.0f;
    return query;
}

std::vector<std::int64_t> ids(const std::vector<VectorIndex::Hit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& hit : hits) out.push_back(hit.id);
    return out;
}

TEST(VectorIndex, EmptyIndexesLimitsBelowOneAndWrongLengthsGiveNothing) {
    VectorIndex index(dimension);
    EXPECT_TRUE(index.search(axisQuery(), UnitKind::text, 10).empty());
    index.upsert(1, UnitKind::text, scored(0.5f));
    for (int limit : {0, -1, std::numeric_limits<int>::min()}) {
        EXPECT_TRUE(index.search(axisQuery(), UnitKind::text, limit).empty()) << limit;
    }
    // A query or a vector of another length is neither searched with nor stored.
    EXPECT_TRUE(index.search(std::vector<float>(dimension + 1, 1.0f), UnitKind::text, 10).empty());
    EXPECT_TRUE(index.search(std::vector<float>{}, UnitKind::text, 10).empty());
    index.upsert(2, UnitKind::text, std::vector<float>(dimension - 1, 1.0f));
    index.upsert(1, UnitKind::text, std::vector<std::uint16_t>(dimension + 3, 0x3c00));
    EXPECT_EQ(index.count(), 1u);
    EXPECT_EQ(index.search(axisQuery(), UnitKind::text, 10), (std::vector<VectorIndex::Hit>{{1, 0.5f}}));
}

TEST(VectorIndex, ReturnsEveryRowOfTheKindBestFirstAndNoOtherKind) {
    VectorIndex index(dimension);
    index.upsert(1, UnitKind::text, scored(0.25f));
    index.upsert(2, UnitKind::image, scored(1.0f));  // the best score, but the wrong kind
    index.upsert(3, UnitKind::text, scored(0.75f));
    index.upsert(4, UnitKind::text, scored(-0.5f));
    auto hits = index.search(axisQuery(), UnitKind::text, 100);
    EXPECT_EQ(hits, (std::vector<VectorIndex::Hit>{{3, 0.75f}, {1, 0.25f}, {4, -0.5f}}));
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::image, 100)), std::vector<std::int64_t>{2});
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 2)), (std::vector<std::int64_t>{3, 1}));
}

TEST(VectorIndex, StoresTheNearestHalfValue) {
    VectorIndex index(dimension);
    auto vector = scored(0.0f);
    vector[0] = 1.0f + 3 * std::ldexp(1.0f, -11);  // a tie, rounded to even: 1 + 2^-9
    index.upsert(1, UnitKind::text, vector);
    EXPECT_EQ(index.search(axisQuery(), UnitKind::text, 1)[0].score, 1.0f + std::ldexp(1.0f, -9));
}

TEST(VectorIndex, ResultDoesNotDependOnTheChunkBoundary) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    for (std::size_t rows : {VectorIndex::chunkRows, VectorIndex::chunkRows + 1}) {
        VectorIndex index(dimension);
        std::vector<std::vector<float>> stored;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<float> vector(dimension);
            for (auto& value : vector) value = floatFromHalf(halfFromFloat(normal(random)));
            stored.push_back(vector);
            index.upsert(static_cast<std::int64_t>(r), UnitKind::text, vector);
        }
        std::vector<float> query(dimension);
        for (auto& value : query) value = normal(random);
        // Make the only row of the second chunk (or the last row of the first) the clear winner.
        stored.back() = std::vector<float>(query.size());
        for (std::size_t k = 0; k < dimension; ++k)
            stored.back()[k] = floatFromHalf(halfFromFloat(query[k] * 4));
        index.upsert(static_cast<std::int64_t>(rows - 1), UnitKind::text, stored.back());

        std::vector<double> exact(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            exact[r] = std::inner_product(stored[r].begin(), stored[r].end(), query.begin(), 0.0);
        }
        std::vector<std::int64_t> expected(rows);
        std::iota(expected.begin(), expected.end(), 0);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](auto a, auto b) { return exact[a] > exact[b]; });
        expected.resize(50);
        auto hits = index.search(query, UnitKind::text, 50);
        EXPECT_EQ(ids(hits), expected) << rows << " rows";
        EXPECT_EQ(hits[0].id, static_cast<std::int64_t>(rows - 1));
    }
}

TEST(VectorIndex, TiesKeepTheFirstOfferedRow) {
    // Within one chunk: two equal scores compete for the last place; the lower row stays.
    VectorIndex small(dimension);
    small.upsert(10, UnitKind::text, scored(0.875f));
    small.upsert(11, UnitKind::text, scored(0.5f));
    small.upsert(12, UnitKind::text, scored(0.5f));
    EXPECT_EQ(ids(small.search(axisQuery(), UnitKind::text, 2)), (std::vector<std::int64_t>{10, 11}));

    // Across chunks: an entry of the earlier chunk stays against an equal score from a later one.
    VectorIndex index(dimension);
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(VectorIndex::chunkRows) + 10; ++r) {
        index.upsert(r, UnitKind::text, scored(0.0f));
    }
    const auto later = static_cast<std::int64_t>(VectorIndex::chunkRows) + 3;
    index.upsert(later, UnitKind::text, scored(0.5f));
    index.upsert(5, UnitKind::text, scored(0.5f));
    index.upsert(7, UnitKind::text, scored(0.875f));
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 2)), (std::vector<std::int64_t>{7, 5}));
    // Among equal scores the final order follows the merged heap, not the rows; only the cut is fixed.
    auto three = ids(index.search(axisQuery(), UnitKind::text, 3));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], 7);
    std::sort(three.begin() + 1, three.end());
    EXPECT_EQ(three, (std::vector<std::int64_t>{7, 5, later}));
}

TEST(VectorIndex, UpsertReplacesInPlaceAndRemovalMovesTheLastRowIn) {
    VectorIndex index(dimension);
    // Equal scores make the row order visible: the first-offered (lowest) row wins a tie.
    for (std::int64_t id : {1, 2, 3, 4}) index.upsert(id, UnitKind::text, scored(0.5f));
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 4)), (std::vector<std::int64_t>{1, 2, 3, 4}));

    index.upsert(2, UnitKind::image, scored(0.25f));
    EXPECT_EQ(index.count(), 4u);
    EXPECT_EQ(index.search(axisQuery(), UnitKind::image, 4), (std::vector<VectorIndex::Hit>{{2, 0.25f}}));
    index.upsert(2, UnitKind::text, scored(0.5f));  // back, still in row 1
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 4)), (std::vector<std::int64_t>{1, 2, 3, 4}));

    // Removing row 0 moves id 4 there.
    const std::int64_t first[] = {1};
    index.remove(first);
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 4)), (std::vector<std::int64_t>{4, 2, 3}));
    // The moved id is found by later upserts and removals.
    index.upsert(4, UnitKind::text, scored(0.75f));
    EXPECT_EQ(index.count(), 3u);
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::text, 1)), std::vector<std::int64_t>{4});
    const std::int64_t again[] = {4, 4, 99, 3};  // twice, absent, and then the last row
    index.remove(again);
    EXPECT_EQ(index.count(), 1u);
    EXPECT_EQ(index.search(axisQuery(), UnitKind::text, 4), (std::vector<VectorIndex::Hit>{{2, 0.5f}}));

    // Replacing one item's units happens at once.
    index.update(std::vector<std::int64_t>{2}, {{5, UnitKind::image, halvesFromFloats(scored(1.0f))},
                                                {6, UnitKind::text, std::vector<std::uint16_t>(1)}});
    EXPECT_EQ(index.count(), 1u);  // 6 had the wrong length
    EXPECT_EQ(ids(index.search(axisQuery(), UnitKind::image, 4)), std::vector<std::int64_t>{5});

    index.removeAll();
    EXPECT_EQ(index.count(), 0u);
    EXPECT_TRUE(index.search(axisQuery(), UnitKind::image, 4).empty());
}

}  // namespace
}  // namespace nimbret
