#pragma once

#include <cstdint>
#include <vector>

namespace nimbret {

// Rows of token ids, or of mask values (1 for a real token, 0 for padding).
using TokenRows = std::vector<std::vector<std::int64_t>>;

// A rectangular batch for the text model: every row of `ids` and of `mask` has the same length.
struct TokenBatch {
    TokenRows ids;
    TokenRows mask;
};

// `lists` as one batch padded to its longest list: each list is followed by id 0 up to that length, and its
// mask row is 1 for each real id, then 0 for each padding position. Nothing is sorted, split or cut.
TokenBatch paddedBatch(const TokenRows& lists);

}  // namespace nimbret
