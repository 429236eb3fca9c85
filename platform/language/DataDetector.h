#pragma once

// Data detection: dates, postal addresses and phone numbers found in a text, with their ranges.

#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

enum class DataKind { date, address, phoneNumber };

struct DataMatch {
    DataKind kind = DataKind::date;
    TextRange range;

    friend bool operator==(const DataMatch&, const DataMatch&) = default;
};

// Finds data of the kinds it was made for. Implementations are immutable and safe for concurrent use.
class DataDetector {
  public:
    virtual ~DataDetector() = default;

    // The matches in `text`, ordered by start; matches do not overlap. Never fails.
    virtual std::vector<DataMatch> matches(std::string_view text) const = 0;
};

// `matches` ordered by start, the longest first among those that start together, without every match that
// overlaps one kept before it.
std::vector<DataMatch> withoutOverlaps(std::vector<DataMatch> matches);

}  // namespace nimbret
