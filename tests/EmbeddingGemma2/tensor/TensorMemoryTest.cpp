/*
 * Follows the byte counters of the tensor allocator while buffers are created, freed and reused.
 * The counters, the cache and its limit belong to the process, so the cases install the accounting
 * first, clear the cache where the starting level matters, and put a changed limit back.
 */
#include "EmbeddingGemma2/tensor/TensorMemory.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

namespace nimbret {
namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(TensorMemoryTest, CountsBuffersInUseAndCachesFreedOnes) {
    TensorMemory::install();
    TensorMemory::clearCache();
    const std::size_t before = TensorMemory::activeBytes();
    // The peak is reset after the baseline is taken, so the peak seen below comes from the buffer
    // in the next block.
    TensorMemory::resetPeak();
    {
        const auto a = at::empty({static_cast<std::int64_t>(kMiB / 4)}, at::kFloat);  // 1 MiB
        EXPECT_GE(TensorMemory::activeBytes(), before + kMiB);
        EXPECT_GE(TensorMemory::peakBytes(), before + kMiB);
    }
    // Freeing moves the bytes from active to cached, while the peak stays.
    EXPECT_LT(TensorMemory::activeBytes(), before + kMiB);
    EXPECT_GE(TensorMemory::peakBytes(), before + kMiB);
    EXPECT_GE(TensorMemory::cacheBytes(), kMiB);

    // The next buffer of the same size comes from the cache.
    const std::size_t cached = TensorMemory::cacheBytes();
    {
        const auto b = at::empty({static_cast<std::int64_t>(kMiB / 4)}, at::kFloat);
        EXPECT_LE(TensorMemory::cacheBytes(), cached - kMiB);
    }
    TensorMemory::clearCache();
    EXPECT_EQ(TensorMemory::cacheBytes(), 0u);
}

TEST(TensorMemoryTest, CacheLimitBoundsWhatIsKept) {
    TensorMemory::install();
    const std::size_t previous = TensorMemory::setCacheLimit(2 * kMiB);
    TensorMemory::clearCache();
    // The temporaries are freed at once. Sizes grow by 8 KiB a round, so the cache is offered
    // buffers of differing sizes.
    for (int i = 0; i < 4; ++i) {
        (void)at::empty({static_cast<std::int64_t>(kMiB)}, at::kByte);
        (void)at::empty({static_cast<std::int64_t>(kMiB + 8192 * (i + 1))}, at::kByte);
    }
    EXPECT_LE(TensorMemory::cacheBytes(), 2 * kMiB);
    TensorMemory::setCacheLimit(0);
    EXPECT_EQ(TensorMemory::cacheBytes(), 0u);
    (void)at::empty({static_cast<std::int64_t>(kMiB)}, at::kByte);
    EXPECT_EQ(TensorMemory::cacheBytes(), 0u);
    // The setter returns the limit it replaces, here 0.
    EXPECT_EQ(TensorMemory::setCacheLimit(previous), 0u);
    EXPECT_EQ(TensorMemory::cacheLimit(), previous);
}

TEST(TensorMemoryTest, ArithmeticOnAccountedBuffersIsCorrect) {
    TensorMemory::install();
    // Small buffers come from the C heap, large ones are mapped on their own; both are reused from the cache.
    for (const std::int64_t count : {std::int64_t{10000}, std::int64_t{1} << 20}) {
        SCOPED_TRACE(count);
        for (int round = 0; round < 3; ++round) {
            const auto x = at::arange(count, at::kDouble);
            // Twice the sum of 0 to n - 1 is (n - 1) · n: 99,990,000 for 10,000 elements, exact in
            // a double. Later rounds may get reused buffers with old contents.
            EXPECT_EQ((x * 2).sum().item<double>(), static_cast<double>(count - 1) * count);
        }
    }
    TensorMemory::clearCache();
    EXPECT_EQ(TensorMemory::cacheBytes(), 0u);
}

}  // namespace
}  // namespace nimbret
