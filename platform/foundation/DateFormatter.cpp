/*
 * Wraps an ICU formatter that is bound at construction to the default locale and time zone of that
 * moment. Formatting goes through that formatter alone, while the stored locale and zone stay
 * behind so that isCurrent can compare them with the defaults in force later.
 */
#include "platform/foundation/DateFormatter.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace nimbret {

namespace {

std::unique_ptr<icu::SimpleDateFormat> makeFormat(std::string_view pattern, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        locale, status);
    if (U_FAILURE(status)) return nullptr;
    return format;
}

}  // namespace

DateFormatter::DateFormatter(std::string_view pattern)
    : locale_(std::make_unique<icu::Locale>(icu::Locale::getDefault())),
      zone_(icu::TimeZone::createDefault()),
      format_(makeFormat(pattern, *locale_)) {
    // ICU clones the zone here, so zone_ stays owned by this object for isCurrent to compare.
    if (format_ && zone_) format_->setTimeZone(*zone_);
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::string(Date date) const {
    if (!format_) return {};
    icu::UnicodeString text;
    // ICU counts dates in milliseconds since 1970, so Unix second 1.5 goes in as 1500.0.
    format_->format(date.unixSeconds() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool DateFormatter::isCurrent() const {
    if (*locale_ != icu::Locale::getDefault()) return false;
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    return zone && zone_ && *zone == *zone_;
}

}  // namespace nimbret
