#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbretCore/store/Outcome.h"
#include "platform/foundation/Date.h"
#include "platform/json/Json.h"

namespace nimbret {

// The app's gate for showing the suggestions of automatic lookups: a confidence threshold from the
// sensitivity, a minimum gap between two surfacings, and per topic the items already surfaced and those the
// user dismissed or blocked. Topics are opaque keys of the caller (a snapshot's topic or topic fingerprint).
// Held in the app's memory only; it only accumulates. The owner serialises its calls.
class SurfacePolicy {
  public:
    struct Settings {
        // A dwell time kept for the caller; nothing here reads it.
        double dwell = 5.0;
        // How readily suggestions are surfaced: the higher, the lower the confidence threshold.
        double sensitivity = 5.0 / 7.0;
        // The least time between two surfacings, in seconds.
        double baseGap = 60.0;

        bool operator==(const Settings&) const = default;

        // The least confidence that surfaces: 0.85 for a sensitivity of 0 or less, falling linearly to 0.5 at
        // a sensitivity of 1 and staying there; 0.6 by default.
        double threshold() const;
    };

    Settings settings;

    explicit SurfacePolicy(Settings settings) : settings(settings) {}

    // The time still to wait until `baseGap` has passed since the last surfacing; 0 before the first one.
    double signalDelay(Date now) const;

    // Whether the item may be suggested under `topic`: not once surfaced there, nor once dismissed there.
    bool maySuggest(std::int64_t itemID, const std::string& topic) const;

    // Whether the user dismissed or blocked the item under `topic`.
    bool isDismissed(std::int64_t itemID, const std::string& topic) const;

    // Whether a confidence reaches the threshold of the current settings.
    bool isConfident(double confidence) const;

    // Records that the items were surfaced under `topic` at `at` (the time of the surfacing also when the
    // list is empty).
    void didSurface(const std::vector<std::int64_t>& itemIDs, const std::string& topic, Date at);

    // Records what the user did with an item under `topic`: a dismissal or a block keeps the item from that
    // topic; every other outcome changes nothing.
    void record(Outcome outcome, std::int64_t itemID, const std::string& topic);

  private:
    static bool holds(const std::map<std::string, std::set<std::int64_t>>& items, std::int64_t itemID,
                      const std::string& topic);

    std::map<std::string, std::set<std::int64_t>> shownItems_;
    std::map<std::string, std::set<std::int64_t>> dismissedItems_;
    std::optional<Date> lastSurface_;
};

namespace json {
// An object with "dwell", "sensitivity" and "baseGap", all required.
template <>
struct Coder<SurfacePolicy::Settings> {
    static Json encode(const SurfacePolicy::Settings& value);
    static SurfacePolicy::Settings decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
