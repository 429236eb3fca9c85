#include "platform/system/HeapMemory.h"

#include <malloc.h>

namespace nimbret {

namespace {

// The C library's own initial value of both thresholds.
constexpr int kThreshold = 128 * 1024;

}  // namespace

void keepHeapThresholds() noexcept {
    // Setting either one stops the library from moving both.
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void returnFreeHeapMemory() noexcept {
    ::malloc_trim(0);
}

}  // namespace nimbret
