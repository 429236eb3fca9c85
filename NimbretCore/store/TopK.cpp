/*
 * Keeps the highest scores offered with the lowest of them at the root, so that one comparison
 * turns away a score too low for a full heap.
 */
#include "NimbretCore/store/TopK.h"

#include <utility>

namespace nimbret {

void TopK::offer(std::size_t row, float score) {
    if (entries_.size() < limit_) {
        entries_.push_back({row, score});
        std::size_t i = entries_.size() - 1;
        // Moves the new leaf up while it is smaller than its parent: 1 appended to [2, 5] swaps
        // with the root, giving [1, 5, 2].
        while (i > 0) {
            std::size_t parent = (i - 1) / 2;
            if (!(entries_[i].score < entries_[parent].score)) break;
            std::swap(entries_[i], entries_[parent]);
            i = parent;
        }
        return;
    }
    if (!(score > entries_[0].score)) return;
    entries_[0] = {row, score};
    std::size_t i = 0;
    // Sinks the new root, swapping with the smaller child; swapping with the larger would leave a
    // parent above a smaller child.
    for (;;) {
        std::size_t smallest = i;
        std::size_t left = 2 * i + 1;
        std::size_t right = left + 1;
        if (left < entries_.size() && entries_[left].score < entries_[smallest].score) smallest = left;
        if (right < entries_.size() && entries_[right].score < entries_[smallest].score) smallest = right;
        if (smallest == i) return;
        std::swap(entries_[i], entries_[smallest]);
        i = smallest;
    }
}

}  // namespace nimbret
