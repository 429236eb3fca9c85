#include "NimbretCore/indexing/TimeLimit.h"

#include <cmath>
#include <cstdio>

namespace nimbret {

namespace {

std::string description(double seconds) {
    const double whole = std::trunc(seconds);
    // Whole seconds as an integer wherever one can hold them; beyond that the truncated value's digits.
    if (std::isfinite(whole) && std::fabs(whole) < 9.0e18) {
        return "Timed out after " + std::to_string(static_cast<long long>(whole)) + "s";
    }
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", whole);
    return "Timed out after " + std::string(digits) + "s";
}

}  // namespace

TimeoutError::TimeoutError(double seconds) : seconds_(seconds), description_(description(seconds)) {}

namespace detail {

void TimeLimitRace::ended(Racer racer) {
    std::lock_guard lock(mutex_);
    if (decided_) return;
    decided_ = true;
    first_ = racer;
    changed_.notify_all();
}

TimeLimitRace::Racer TimeLimitRace::firstEnded() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return decided_; });
    return first_;
}

ContinuousClock::duration timeLimitDuration(double seconds) {
    if (!(seconds > 0)) return ContinuousClock::duration::zero();
    // A century is as good as forever and keeps deadline arithmetic far from overflow.
    constexpr double century = 100.0 * 365.25 * 24 * 3600;
    const double capped = seconds < century ? seconds : century;
    return std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(capped));
}

}  // namespace detail

}  // namespace nimbret
