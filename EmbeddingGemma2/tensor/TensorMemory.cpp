#include "EmbeddingGemma2/tensor/TensorMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include "platform/system/HeapMemory.h"

namespace nimbret {

namespace {

constexpr std::size_t kPage = 4096;
// Buffers from this size up are mapped on their own, as the C library maps them by default. Left to it, it
// raises that threshold after the first such buffer is freed and then keeps freed ones in its arenas, where
// the buffers of a forward pass, freed on many threads, stay resident long after the pass.
constexpr std::size_t kMappedSize = 128 * 1024;

std::size_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::size_t{1} << 32;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

// Sizes from a page upward are rounded to whole pages so that buffers of nearly equal sizes share the cache.
std::size_t roundedSize(std::size_t bytes) {
    if (bytes < kPage) return (bytes + 63) / 64 * 64;
    return (bytes + kPage - 1) / kPage * kPage;
}

class AccountingAllocator final : public c10::Allocator {
  public:
    c10::DataPtr allocate(std::size_t bytes) const override {
        if (bytes == 0) return {nullptr, nullptr, &release, c10::Device(c10::DeviceType::CPU)};
        void* data = const_cast<AccountingAllocator*>(this)->take(roundedSize(bytes));
        return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return &release; }

    static AccountingAllocator& shared() {
        static AccountingAllocator* allocator = new AccountingAllocator();  // lives as long as any buffer
        return *allocator;
    }

    std::size_t setLimit(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        const std::size_t previous = limit_;
        limit_ = bytes;
        trimLocked(limit_);
        return previous;
    }
    std::size_t limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }
    void clear() {
        {
            std::lock_guard lock(mutex_);
            trimLocked(0);
        }
        returnFreeHeapMemory();
    }
    std::size_t active() const {
        std::lock_guard lock(mutex_);
        return active_;
    }
    std::size_t peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    void resetPeak() {
        std::lock_guard lock(mutex_);
        peak_ = active_;
    }
    std::size_t cached() const {
        std::lock_guard lock(mutex_);
        return cached_;
    }

  private:
    struct Cached {
        void* data;
        std::size_t size;
    };
    using Age = std::list<Cached>;

    static void release(void* data) {
        if (data != nullptr) shared().give(data);
    }

    void* take(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            // Reuse a cached buffer that is at least as large but wastes little: less than twice the size and
            // at most two pages more.
            auto it = bySize_.lower_bound(size);
            if (it != bySize_.end() && it->first < std::min(2 * size, size + 2 * kPage)) {
                const Cached block = *it->second;
                age_.erase(it->second);
                bySize_.erase(it);
                cached_ -= block.size;
                liveLocked(block.data, block.size);
                return block.data;
            }
        }
        void* data = acquire(size);
        std::lock_guard lock(mutex_);
        liveLocked(data, size);
        return data;
    }

    void give(void* data) {
        std::unique_lock lock(mutex_);
        const auto it = live_.find(data);
        if (it == live_.end()) {
            // Not ours (cannot happen for buffers we handed out); release it as libtorch would.
            lock.unlock();
            c10::free_cpu(data);
            return;
        }
        const std::size_t size = it->second;
        live_.erase(it);
        active_ -= size;
        if (size > limit_) {
            lock.unlock();
            relinquish(data, size);
            return;
        }
        trimLocked(limit_ - size);
        age_.push_back({data, size});
        bySize_.emplace(size, std::prev(age_.end()));
        cached_ += size;
    }

    void liveLocked(void* data, std::size_t size) {
        live_.emplace(data, size);
        active_ += size;
        peak_ = std::max(peak_, active_);
    }

    // Frees the oldest cached buffers until the cache holds at most `bytes`.
    void trimLocked(std::size_t bytes) {
        while (cached_ > bytes && !age_.empty()) {
            const Cached block = age_.front();
            auto range = bySize_.equal_range(block.size);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == age_.begin()) {
                    bySize_.erase(it);
                    break;
                }
            }
            age_.pop_front();
            cached_ -= block.size;
            relinquish(block.data, block.size);
        }
    }

    // A buffer of `size` bytes (rounded) from the system. Throws c10::Error when it has no memory left.
    static void* acquire(std::size_t size) {
        if (size < kMappedSize) return c10::alloc_cpu(size);
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw c10::Error(
                "out of memory: a tensor buffer of " + std::to_string(size) + " bytes could not be mapped",
                "");
        return data;
    }
    static void relinquish(void* data, std::size_t size) {
        if (size < kMappedSize) {
            c10::free_cpu(data);
        } else {
            ::munmap(data, size);
        }
    }

    AccountingAllocator() : limit_(physicalMemory()) {}

    mutable std::mutex mutex_;
    std::unordered_map<void*, std::size_t> live_;       // guarded by mutex_
    Age age_;                                           // guarded by mutex_; oldest cached first
    std::multimap<std::size_t, Age::iterator> bySize_;  // guarded by mutex_
    std::size_t limit_;                                 // guarded by mutex_
    std::size_t active_ = 0;                            // guarded by mutex_
    std::size_t peak_ = 0;                              // guarded by mutex_
    std::size_t cached_ = 0;                            // guarded by mutex_
};

AccountingAllocator& installed() {
    static AccountingAllocator& allocator = []() -> AccountingAllocator& {
        auto& shared = AccountingAllocator::shared();
        c10::SetCPUAllocator(&shared, /*priority=*/1);
        return shared;
    }();
    return allocator;
}

}  // namespace

void TensorMemory::install() {
    installed();
}
std::size_t TensorMemory::setCacheLimit(std::size_t bytes) {
    return installed().setLimit(bytes);
}
std::size_t TensorMemory::cacheLimit() {
    return installed().limit();
}
void TensorMemory::clearCache() {
    installed().clear();
}
std::size_t TensorMemory::activeBytes() {
    return installed().active();
}
std::size_t TensorMemory::peakBytes() {
    return installed().peak();
}
void TensorMemory::resetPeak() {
    installed().resetPeak();
}
std::size_t TensorMemory::cacheBytes() {
    return installed().cached();
}

}  // namespace nimbret
