#pragma once

// Reasons read the process's locale and time zone: a scope that fixes them to English and UTC and gives the
// previous ones back at its end.

#include <memory>

#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace nimbret::testsupport {

class EnglishInUTC {
  public:
    EnglishInUTC() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    }
    ~EnglishInUTC() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale_, status);
        icu::TimeZone::adoptDefault(zone_.release());
    }
    EnglishInUTC(const EnglishInUTC&) = delete;
    EnglishInUTC& operator=(const EnglishInUTC&) = delete;

  private:
    icu::Locale locale_ = icu::Locale::getDefault();
    std::unique_ptr<icu::TimeZone> zone_{icu::TimeZone::createDefault()};
};

}  // namespace nimbret::testsupport
