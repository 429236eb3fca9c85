#pragma once

#include <compare>
#include <functional>

namespace nimbret {

// A point in wall-clock time, kept as seconds since 2001-01-01 00:00:00 UTC, the reference date of every
// date this system writes as JSON. Conversions to and from Unix seconds are exact up to double precision.
class Date {
  public:
    // Seconds from 1970-01-01 to 2001-01-01.
    static constexpr double unixEpochOffset = 978307200.0;

    constexpr Date() = default;
    static constexpr Date sinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date fromUnixSeconds(double seconds) { return Date(seconds - unixEpochOffset); }
    // The current wall-clock time (CLOCK_REALTIME).
    static Date now();

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double unixSeconds() const { return seconds_ + unixEpochOffset; }

    constexpr Date operator+(double seconds) const { return Date(seconds_ + seconds); }
    constexpr Date operator-(double seconds) const { return Date(seconds_ - seconds); }
    // Seconds from `other` to this date.
    constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }

    constexpr auto operator<=>(const Date&) const = default;

  private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

// 0001-01-01 00:00:00 UTC: the date of something whose source reports none.
inline constexpr Date distantPast = Date::sinceReferenceDate(-63113904000.0);

}  // namespace nimbret

template <>
struct std::hash<nimbret::Date> {
    std::size_t operator()(nimbret::Date date) const noexcept {
        return std::hash<double>{}(date.timeIntervalSinceReferenceDate());
    }
};
