#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace nimbret {

// When an automatic lookup of related suggestions should run for what the user is looking at: once a burst of
// context changes has settled, once the user has stayed on one topic for a required dwell (a text edit skips
// the dwell), and never again for a context whose lookup has completed until invalidate() is called.
//
// Contexts and topics are opaque keys (a snapshot's fingerprint and topic), compared for equality only. The
// caller owns one schedule, passes the current time to every call and serialises its calls. Durations are
// seconds.
class AmbientLookupSchedule {
  public:
    // Quiet time after the latest change before the context counts as settled.
    double debounce = 2.0;

    // Reports a change of context. A navigation starts a new run of changes and forgets an earlier text edit;
    // a text edit in the run lets the next lookup skip the dwell.
    void didChange(bool textEdited, bool navigation, Date at);

    // The time still to wait until the latest change is `debounce` old: 0 once settled; `debounce` when no
    // change was reported; more than `debounce` when `now` lies before the latest change.
    double settleDelay(Date now) const;

    // The time still to wait before looking up the context `fingerprint` on `topic` (0 for at once), or
    // nothing when the lookup of exactly this context has completed. Ends the current run of changes whatever
    // it answers. A new topic begins when its run of changes began (or now when there was none); the same
    // topic keeps its beginning, so its dwell grows from call to call.
    std::optional<double> delay(const std::string& fingerprint, const std::string& topic,
                                double requiredDwell, Date now);

    // How long the user has been on the current topic: 0 before the first delay() call or when `now` lies
    // before the topic began.
    double dwell(Date now) const;

    // Records that the lookup of `fingerprint` completed; replaces the context recorded before.
    void didFinish(const std::string& fingerprint);

    // Allows the completed context to be looked up again.
    void invalidate();

  private:
    std::optional<Date> changeStartedAt_;  // start of the changes reported since the last delay() call
    std::optional<Date> lastChangeAt_;
    bool textEdited_ = false;  // a text edit among the changes since the last delay() call
    // Both absent only before the first delay() call.
    std::optional<std::string> topic_;
    std::optional<Date> topicSince_;
    std::optional<std::string> completedFingerprint_;
};

}  // namespace nimbret
