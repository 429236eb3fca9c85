#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/store/HugePageAllocator.h"
#include "platform/foundation/Hash.h"

namespace nimbret {

// The embedding vector of every indexed unit, in memory as half-precision values, with a parallel top-k
// search by dot product for one unit kind at a time. Rebuilt at every start from the index database.
//
// Every vector and query must hold exactly `dimension()` values. One of another length is never stored or
// searched with: such an upsert changes nothing and such a search gives no hits.
//
// Safe for concurrent use. One lock guards the whole storage; a search holds it for its whole run (its
// chunks run on the shared compute pool), so writers wait for a running search and searches run one after
// the other.
class VectorIndex {
  public:
    struct Hit {
        std::int64_t id;  // unit identifier
        float score;      // single-precision dot product
        bool operator==(const Hit&) const = default;
    };

    // One row to add by `update`.
    struct Addition {
        std::int64_t id;
        UnitKind kind;
        std::vector<std::uint16_t> halves;
    };

    // Rows are scored this many at a time, one parallel iteration per chunk.
    static constexpr std::size_t chunkRows = 4096;

    explicit VectorIndex(std::size_t dimension) : dimension_(dimension) {}
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    std::size_t dimension() const { return dimension_; }
    // The number of rows of all kinds.
    std::size_t count() const;

    // Adds the row, or replaces the kind and values of the row `id` already has (which keeps its position).
    void upsert(std::int64_t id, UnitKind kind, std::span<const std::uint16_t> halves);
    // The same after converting each value to the nearest half-precision value, ties to even.
    void upsert(std::int64_t id, UnitKind kind, std::span<const float> vector);
    // Removes each present identifier in turn, moving the last row into the freed place; others are ignored.
    void remove(std::span<const std::int64_t> ids);
    // `remove(removed)` then an upsert of each addition, under one hold of the lock, so that no search sees
    // an item's old units gone and its new ones not yet there.
    void update(std::span<const std::int64_t> removed, const std::vector<Addition>& added);
    void removeAll();
    // Makes room for `rows` rows in all, so that adding up to that many moves no stored values.
    void reserve(std::size_t rows);

    // The rows of `kind` with the highest dot products with `query`, best first: min(limit, rows of kind)
    // hits, nothing for a limit below 1. Equal scores keep the row offered first (lower rows within a chunk,
    // earlier chunks in the merge).
    std::vector<Hit> search(std::span<const float> query, UnitKind kind, int limit) const;

  private:
    // REQUIRES: mutex_ held.
    void upsertLocked(std::int64_t id, UnitKind kind, std::span<const std::uint16_t> halves);
    void removeLocked(std::span<const std::int64_t> ids);

    const std::size_t dimension_;
    mutable std::mutex mutex_;
    // The storage, all guarded by mutex_. Row r has ids_[r], kinds_[r] and the values at
    // [r * dimension_, (r + 1) * dimension_) of vectors_; rows_ maps each identifier to its row.
    std::vector<std::int64_t> ids_;
    std::vector<UnitKind> kinds_;
    std::vector<std::uint16_t, HugePageAllocator<std::uint16_t>> vectors_;
    std::unordered_map<std::int64_t, std::size_t> rows_;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::VectorIndex::Hit> {
    std::size_t operator()(const nimbret::VectorIndex::Hit& hit) const noexcept {
        return nimbret::hashValues(hit.id, hit.score);
    }
};
