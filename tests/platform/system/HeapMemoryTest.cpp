#include "platform/system/HeapMemory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace nimbret {
namespace {

// The bytes the C heap holds in blocks mapped on their own.
std::size_t mappedBytes() {
    return ::mallinfo2().hblkhd;
}

TEST(HeapMemory, BlocksOfAQuarterMebibyteAreStillMappedAfterALargeOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the C library's place";
#endif
    keepHeapThresholds();
    // Freeing a mapped block of 16 MiB is what makes the C library raise its thresholds otherwise.
    void* large = std::malloc(16 << 20);
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, 4096);
    std::free(large);

    const std::size_t before = mappedBytes();
    void* block = std::malloc(256 << 10);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(mappedBytes(), before + (256 << 10));
    std::free(block);
    EXPECT_EQ(mappedBytes(), before);
}

}  // namespace
}  // namespace nimbret
