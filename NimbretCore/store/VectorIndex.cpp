/*
 * Stores unit vectors as packed rows and finds the best matches for a query. The public methods
 * that change single rows check lengths and take the lock, then leave the work to the Locked
 * helpers, which keep the four containers in step. Rows stay dense because a removal fills its gap
 * with the last row. A search collects a bounded heap per chunk in parallel, merges the heaps and
 * maps the winning rows to identifiers while it still holds the lock, since a later removal could
 * renumber them.
 */
#include "NimbretCore/store/VectorIndex.h"

#include <algorithm>
#include <optional>

#include "NimbretCore/store/HalfDotProducts.h"
#include "NimbretCore/store/HalfPrecision.h"
#include "NimbretCore/store/TopK.h"
#include "platform/concurrency/ComputePool.h"

namespace nimbret {

std::size_t VectorIndex::count() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

void VectorIndex::upsert(std::int64_t id, UnitKind kind, std::span<const std::uint16_t> halves) {
    if (halves.size() != dimension_) return;
    std::lock_guard lock(mutex_);
    upsertLocked(id, kind, halves);
}

void VectorIndex::upsert(std::int64_t id, UnitKind kind, std::span<const float> vector) {
    if (vector.size() != dimension_) return;
    // Converted before the lock is taken, so that the conversion doesn't hold up other callers.
    auto halves = halvesFromFloats(vector);
    std::lock_guard lock(mutex_);
    upsertLocked(id, kind, halves);
}

void VectorIndex::remove(std::span<const std::int64_t> ids) {
    std::lock_guard lock(mutex_);
    removeLocked(ids);
}

void VectorIndex::update(std::span<const std::int64_t> removed, const std::vector<Addition>& added) {
    std::lock_guard lock(mutex_);
    removeLocked(removed);
    for (const auto& addition : added) {
        // An addition of the wrong length is passed over alone: the others still go in, and the
        // removals above stand.
        if (addition.halves.size() == dimension_) upsertLocked(addition.id, addition.kind, addition.halves);
    }
}

void VectorIndex::removeAll() {
    std::lock_guard lock(mutex_);
    ids_ = {};
    kinds_ = {};
    vectors_ = {};
    rows_ = {};
}

void VectorIndex::reserve(std::size_t rows) {
    std::lock_guard lock(mutex_);
    ids_.reserve(rows);
    kinds_.reserve(rows);
    vectors_.reserve(rows * dimension_);
    rows_.reserve(rows);
}

void VectorIndex::upsertLocked(std::int64_t id, UnitKind kind, std::span<const std::uint16_t> halves) {
    if (auto found = rows_.find(id); found != rows_.end()) {
        std::size_t r = found->second;
        kinds_[r] = kind;
        std::copy(halves.begin(), halves.end(),
                  vectors_.begin() + static_cast<std::ptrdiff_t>(r * dimension_));
        return;
    }
    // The new row's number is the size of ids_ before it grows, so this must come before the
    // push_back.
    rows_.emplace(id, ids_.size());
    ids_.push_back(id);
    kinds_.push_back(kind);
    vectors_.insert(vectors_.end(), halves.begin(), halves.end());
}

void VectorIndex::removeLocked(std::span<const std::int64_t> ids) {
    for (std::int64_t id : ids) {
        auto found = rows_.find(id);
        if (found == rows_.end()) continue;
        std::size_t r = found->second;
        rows_.erase(found);
        std::size_t last = ids_.size() - 1;
        // With rows A, B, C, removing A copies C into row 0 and points C's map entry there,
        // leaving C, B. When the removed row is itself the last, this must be skipped: writing the
        // map entry would bring back the identifier just erased.
        if (r != last) {
            ids_[r] = ids_[last];
            kinds_[r] = kinds_[last];
            auto lastValues = vectors_.begin() + static_cast<std::ptrdiff_t>(last * dimension_);
            std::copy(lastValues, lastValues + static_cast<std::ptrdiff_t>(dimension_),
                      vectors_.begin() + static_cast<std::ptrdiff_t>(r * dimension_));
            rows_[ids_[r]] = r;
        }
        ids_.pop_back();
        kinds_.pop_back();
        vectors_.resize(last * dimension_);
    }
}

std::vector<VectorIndex::Hit> VectorIndex::search(std::span<const float> query, UnitKind kind,
                                                  int limit) const {
    // A negative limit has to stop here, because the cast below would turn it into a huge
    // capacity.
    if (query.size() != dimension_ || limit < 1) return {};
    const auto capacity = static_cast<std::size_t>(limit);
    std::lock_guard lock(mutex_);
    const std::size_t n = ids_.size();
    if (n == 0) return {};
    // Rounded up: 4096 rows make 1 chunk, 4097 make 2, the second holding a single row.
    const std::size_t chunks = (n + chunkRows - 1) / chunkRows;

    // The per-chunk results of this search; each worker fills only its own slot.
    std::mutex partialsMutex;
    std::vector<std::optional<TopK>> slots(chunks);  // guarded by partialsMutex

    ComputePool::shared().parallelFor(chunks, [&](std::size_t c) {
        const std::size_t start = c * chunkRows;
        const std::size_t m = std::min(chunkRows, n - start);
        TopK top(capacity);
        // A chunk without a row of the kind is not scored: most indexes hold far fewer image rows than text
        // rows, and a row's kind is one byte against its vector's kilobytes.
        const auto first = kinds_.begin() + static_cast<std::ptrdiff_t>(start);
        const auto last = first + static_cast<std::ptrdiff_t>(m);
        if (std::find(first, last, kind) != last) {
            // Kept per thread, so that later chunks on the same worker can reuse its memory.
            thread_local std::vector<float> scores;
            scores.resize(m);
            halfDotProducts(vectors_.data() + start * dimension_, m, dimension_, query.data(), scores.data());
            for (std::size_t r = 0; r < m; ++r) {
                if (kinds_[start + r] == kind) top.offer(start + r, scores[r]);
            }
        }
        std::lock_guard partialsLock(partialsMutex);
        // Stored even when the heap is empty, because the merge reads each slot without checking
        // that it is filled.
        slots[c] = std::move(top);
    });

    TopK merged(capacity);
    // Merged in chunk order, not in order of completion, so that ties don't depend on the workers'
    // timing.
    for (const auto& slot : slots) {
        for (const auto& entry : slot->entries()) merged.offer(entry.row, entry.score);
    }
    std::vector<TopK::Entry> entries = merged.entries();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TopK::Entry& a, const TopK::Entry& b) { return a.score > b.score; });
    std::vector<Hit> hits;
    hits.reserve(entries.size());
    for (const auto& entry : entries) hits.push_back({ids_[entry.row], entry.score});
    return hits;
}

}  // namespace nimbret
