#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace nimbret {

// An allocator for arrays of many megabytes (the vector index's rows): a block of 2 MiB or more is aligned
// to 2 MiB and marked for transparent huge pages, so that filling it takes one page fault per 2 MiB instead
// of per 4 KiB and a scan over it misses the TLB far less. Smaller blocks come from the ordinary heap.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t hugePage = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < hugePage) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* block = std::aligned_alloc(hugePage, rounded);
        if (!block) throw std::bad_alloc();
        ::madvise(block, rounded, MADV_HUGEPAGE);  // advice only: without huge pages it still works
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (n * sizeof(T) < hugePage) {
            ::operator delete(block);
        } else {
            std::free(block);
        }
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace nimbret
