#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nimbret {

// A flat, open-addressing hash map from 64-bit keys to small values, built once and then only read. It backs
// the tokenizers' hot lookups (merge pairs, one-scalar tokens), where a node-based map would cost a cache
// miss per probe. The key ~0 is reserved as the empty slot and may not be inserted.
template <class Value>
class IntegerMap {
  public:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    IntegerMap() = default;

    // Builds the map from `entries` in order; a later entry for a key replaces an earlier one.
    explicit IntegerMap(const std::vector<std::pair<std::uint64_t, Value>>& entries) {
        std::size_t capacity = 16;
        while (capacity < entries.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{kEmpty, Value{}});
        for (const auto& [key, value] : entries) {
            std::size_t slot = probeStart(key);
            while (slots_[slot].key != kEmpty && slots_[slot].key != key) slot = (slot + 1) & mask_;
            if (slots_[slot].key == kEmpty) ++size_;
            slots_[slot] = Slot{key, value};
        }
    }

    // The value of `key`, or nullptr when it is absent.
    const Value* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t slot = probeStart(key);; slot = (slot + 1) & mask_) {
            if (slots_[slot].key == key) return &slots_[slot].value;
            if (slots_[slot].key == kEmpty) return nullptr;
        }
    }

    std::size_t size() const { return size_; }

    // Whether both hold the same keys with equal values, in whatever order they were built.
    bool operator==(const IntegerMap& other) const {
        if (size_ != other.size_) return false;
        for (const Slot& slot : slots_) {
            if (slot.key == kEmpty) continue;
            const Value* value = other.find(slot.key);
            if (value == nullptr || !(*value == slot.value)) return false;
        }
        return true;
    }

  private:
    // Key and value side by side: a lookup touches one cache line.
    struct Slot {
        std::uint64_t key;
        Value value;
    };

    std::size_t probeStart(std::uint64_t key) const {
        // The splitmix64 finaliser: every key bit reaches the low bits, so packed id pairs (which differ in
        // both halves) spread evenly and probe chains stay short.
        key ^= key >> 30;
        key *= 0xBF58476D1CE4E5B9ULL;
        key ^= key >> 27;
        key *= 0x94D049BB133111EBULL;
        key ^= key >> 31;
        return static_cast<std::size_t>(key) & mask_;
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace nimbret
