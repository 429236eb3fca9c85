/*
 * Finds the longest list first, then copies and pads each one beside its mask.
 */
#include "EmbeddingGemma2/encoder/TokenBatch.h"

#include <algorithm>

namespace nimbret {

TokenBatch paddedBatch(const TokenRows& lists) {
    std::size_t length = 0;
    for (const auto& ids : lists) length = std::max(length, ids.size());
    TokenBatch batch;
    batch.ids.reserve(lists.size());
    batch.mask.reserve(lists.size());
    for (const auto& ids : lists) {
        auto& row = batch.ids.emplace_back(ids);
        row.resize(length, 0);
        auto& mask = batch.mask.emplace_back(length, 0);
        // With length 5, a list of 3 ids gets the mask 1 1 1 0 0.
        std::fill_n(mask.begin(), ids.size(), 1);
    }
    return batch;
}

}  // namespace nimbret
