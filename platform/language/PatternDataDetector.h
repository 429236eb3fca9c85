#pragma once

// The data detector: phone numbers through libphonenumber (its matcher at the VALID leniency, so only numbers
// that are possible and valid for their region count; a text without a run of digits long enough for a number
// is spared the matcher, which finds nothing there), dates and postal addresses through our own patterns
// for English text:
// - dates: numeric ("3/4/2025", "03.04.2025", "2025-03-04") and written ("March 3, 2025", "Tue, Mar 3",
//   "3rd of March 2025", "March 2025", "next Friday", "tomorrow"), each optionally followed by a time
//   ("at 3:30 pm"), and times of day on their own ("3pm", "at 10:30");
// - addresses: a house number, optionally a direction, one to four capitalised words or an ordinal and a
//   street type ("221 Baker Street", "1600 Pennsylvania Ave NW"), optionally a unit, a city, a state or
//   region and a postcode ("221 Baker Street, Springfield, IL 62701").

#include <memory>
#include <set>
#include <string>

#include "platform/language/DataDetector.h"
#include "platform/text/Regex.h"

namespace nimbret {

// Cheap to make (the patterns are compiled once per process); immutable and safe for concurrent use.
class PatternDataDetector final : public DataDetector {
  public:
    // A detector for `kinds`. Phone numbers written without a country code are read as numbers of `region`
    // (a two-letter region code); an empty region means the region of the process's locale, or "US" when the
    // locale names none. Returns null when the detector cannot be made.
    static std::unique_ptr<PatternDataDetector> create(std::set<DataKind> kinds, std::string region = {});

    std::vector<DataMatch> matches(std::string_view text) const override;

  private:
    PatternDataDetector(std::set<DataKind> kinds, std::string region);

    std::set<DataKind> kinds_;
    std::string region_;
    // The fewest digits of a phone number of the region, so that texts with shorter runs skip the matcher.
    std::size_t fewestPhoneDigits_ = 1;
};

}  // namespace nimbret
