#pragma once

// Dates as text through ICU date patterns ("MMMM yyyy" gives "March 2025" in English).

#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Locale;
class SimpleDateFormat;
class TimeZone;
U_NAMESPACE_END

namespace nimbret {

// Formats dates with one pattern in the locale and time zone current when it is made. Immutable once made;
// not safe for concurrent use (ICU's formatters are not): make one per thread or per call.
class DateFormatter {
  public:
    // A formatter in the process's current locale and time zone (ICU's defaults, from the environment).
    explicit DateFormatter(std::string_view pattern);
    ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    // `date` as text; the empty text when ICU could not make the formatter.
    std::string string(Date date) const;

    // Whether the process's locale and time zone are still those the formatter was made in, so that a
    // formatter kept for reuse formats as a new one would.
    bool isCurrent() const;

  private:
    std::unique_ptr<icu::Locale> locale_;
    std::unique_ptr<icu::TimeZone> zone_;
    std::unique_ptr<icu::SimpleDateFormat> format_;  // null when ICU refused the pattern or locale
};

}  // namespace nimbret
