/*
 * Sorts matches by position and then keeps them greedily in one pass, so comparing each with the
 * last one kept is enough.
 */
#include "platform/language/DataDetector.h"

#include <algorithm>

namespace nimbret {

std::vector<DataMatch> withoutOverlaps(std::vector<DataMatch> matches) {
    std::stable_sort(matches.begin(), matches.end(), [](const DataMatch& a, const DataMatch& b) {
        return a.range.begin < b.range.begin || (a.range.begin == b.range.begin && a.range.end > b.range.end);
    });
    std::vector<DataMatch> kept;
    for (const DataMatch& match : matches) {
        // Touching ranges both stay: after 0-5, a match at 5-9 is kept and one at 3-9 dropped.
        if (kept.empty() || match.range.begin >= kept.back().range.end) kept.push_back(match);
    }
    return kept;
}

}  // namespace nimbret
