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
        keys_.assign(capacity, kEmpty);
        values_.resize(capacity);
        for (const auto& [key, value] : entries) {
            std::size_t slot = probeStart(key);
            while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask_;
            if (keys_[slot] == kEmpty) ++size_;
            keys_[slot] = key;
            values_[slot] = value;
        }
    }

    // The value of `key`, or nullptr when it is absent.
    const Value* find(std::uint64_t key) const {
        if (keys_.empty()) return nullptr;
        for (std::size_t slot = probeStart(key);; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) return &values_[slot];
            if (keys_[slot] == kEmpty) return nullptr;
        }
    }

    std::size_t size() const { return size_; }

  private:
    std::size_t probeStart(std::uint64_t key) const {
        // A multiplicative mix: packed id pairs differ mostly in their low bits.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 17) & mask_;
    }

    std::vector<std::uint64_t> keys_;
    std::vector<Value> values_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace nimbret
