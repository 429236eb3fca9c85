/*
 * Decides whether and when automatic suggestions may appear, using arithmetic on the settings and
 * set lookups by topic. The queries see only what didSurface and record have stored, so the caller
 * must report surfacings and user actions before asking again. The settings go to and from JSON
 * through one field table used in both directions.
 */
#include "NimbretCore/client/SurfacePolicy.h"

#include <algorithm>

#include "platform/json/Fields.h"

namespace nimbret {

double SurfacePolicy::Settings::threshold() const {
    if (sensitivity <= 0) return 0.85;
    return 0.85 - 0.35 * std::min(sensitivity, 1.0);
}

double SurfacePolicy::signalDelay(Date now) const {
    if (!lastSurface_) return 0;
    // With a gap of 60 s, 45 s elapsed leaves 15, and 90 s gives -30, raised to 0.
    return std::max(settings.baseGap - (now - *lastSurface_), 0.0);
}

bool SurfacePolicy::holds(const std::map<std::string, std::set<std::int64_t>>& items, std::int64_t itemID,
                          const std::string& topic) {
    // A lookup with find leaves the map unchanged for an unknown topic, which simply holds
    // nothing.
    const auto found = items.find(topic);
    return found != items.end() && found->second.contains(itemID);
}

bool SurfacePolicy::maySuggest(std::int64_t itemID, const std::string& topic) const {
    return !holds(shownItems_, itemID, topic) && !holds(dismissedItems_, itemID, topic);
}

bool SurfacePolicy::isDismissed(std::int64_t itemID, const std::string& topic) const {
    return holds(dismissedItems_, itemID, topic);
}

bool SurfacePolicy::isConfident(double confidence) const {
    return confidence >= settings.threshold();
}

void SurfacePolicy::didSurface(const std::vector<std::int64_t>& itemIDs, const std::string& topic, Date at) {
    std::set<std::int64_t>& shown = shownItems_[topic];
    shown.insert(itemIDs.begin(), itemIDs.end());
    // Set for an empty list too, so the gap restarts regardless.
    lastSurface_ = at;
}

void SurfacePolicy::record(Outcome outcome, std::int64_t itemID, const std::string& topic) {
    if (outcome == Outcome::dismissed || outcome == Outcome::blocked) dismissedItems_[topic].insert(itemID);
}

namespace json {

constexpr auto settingsFields = std::tuple{
    field("dwell", &SurfacePolicy::Settings::dwell),
    field("sensitivity", &SurfacePolicy::Settings::sensitivity),
    field("baseGap", &SurfacePolicy::Settings::baseGap),
};

Json Coder<SurfacePolicy::Settings>::encode(const SurfacePolicy::Settings& value) {
    return encodeFields(value, settingsFields);
}

SurfacePolicy::Settings Coder<SurfacePolicy::Settings>::decode(const Json& value) {
    return decodeFields<SurfacePolicy::Settings>(value, settingsFields);
}

}  // namespace json

}  // namespace nimbret
