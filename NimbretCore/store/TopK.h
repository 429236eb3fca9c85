#pragma once

#include <cstddef>
#include <vector>

namespace nimbret {

// A bounded min-heap of the best (row, score) entries offered so far, kept in an array with the children of
// position i at 2i + 1 and 2i + 2. A full heap only gives up its smallest entry for a strictly greater score,
// so of equal scores at the cut, those offered first stay.
class TopK {
  public:
    struct Entry {
        std::size_t row;
        float score;
    };

    // REQUIRES: limit >= 1.
    explicit TopK(std::size_t limit) : limit_(limit) {}

    void offer(std::size_t row, float score);

    std::size_t limit() const { return limit_; }
    // The entries in heap-array order.
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::size_t limit_;
    std::vector<Entry> entries_;
};

}  // namespace nimbret
