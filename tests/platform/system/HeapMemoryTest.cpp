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

TEST(HeapMemory, LargeBlocksAreStillMappedOnTheirOwnAfterALargerOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the C library's place";
#endif
    keepHeapThresholds();
    // Freeing a mapped block of 30 MiB is what makes the C library raise its thresholds otherwise, and the
    // next block of 24 MiB would come from an arena, where the heap keeps it when it is freed.
    void* large = std::malloc(30 << 20);
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, 4096);
    std::free(large);

    const std::size_t before = mappedBytes();
    void* block = std::malloc(24 << 20);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(mappedBytes(), before + (24 << 20));
    std::free(block);
    EXPECT_EQ(mappedBytes(), before);
}

}  // namespace
}  // namespace nimbret
