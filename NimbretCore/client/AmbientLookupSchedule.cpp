/*
 * Turns reported changes into waiting times. didChange marks the run of changes, settleDelay
 * measures the quiet since the last one, and delay uses up the run to answer the remaining dwell.
 * didFinish then silences delay for that fingerprint.
 */
#include "NimbretCore/client/AmbientLookupSchedule.h"

#include <algorithm>

namespace nimbret {

void AmbientLookupSchedule::didChange(bool textEdited, bool navigation, Date at) {
    // Runs before the edit flag is merged below, so an edit reported together with the navigation
    // still counts.
    if (navigation) {
        changeStartedAt_ = at;
        textEdited_ = false;
    }
    if (!changeStartedAt_) changeStartedAt_ = at;
    lastChangeAt_ = at;
    textEdited_ = textEdited_ || textEdited;
}

double AmbientLookupSchedule::settleDelay(Date now) const {
    const double elapsed = now - lastChangeAt_.value_or(now);
    return std::max(debounce - elapsed, 0.0);
}

double AmbientLookupSchedule::dwell(Date now) const {
    return std::max(now - topicSince_.value_or(now), 0.0);
}

std::optional<double> AmbientLookupSchedule::delay(const std::string& fingerprint, const std::string& topic,
                                                   double requiredDwell, Date now) {
    if (topic_ != topic) {
        topic_ = topic;
        // Settling time counts as dwell: changes from second 10, asked at 12 with 5 required,
        // leave 3.
        topicSince_ = changeStartedAt_.value_or(now);
    }
    const bool edited = textEdited_;
    changeStartedAt_.reset();
    textEdited_ = false;
    if (completedFingerprint_ == fingerprint) return std::nullopt;
    if (edited) return 0.0;
    return std::max(requiredDwell - dwell(now), 0.0);
}

void AmbientLookupSchedule::didFinish(const std::string& fingerprint) {
    completedFingerprint_ = fingerprint;
}

void AmbientLookupSchedule::invalidate() {
    completedFingerprint_.reset();
}

}  // namespace nimbret
