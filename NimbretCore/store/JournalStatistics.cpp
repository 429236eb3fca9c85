// The journal's precision statistics.

#include <algorithm>
#include <unordered_map>

#include "NimbretCore/records/ContextSnapshot.h"
#include "NimbretCore/store/Journal.h"
#include "platform/text/Normalization.h"

namespace nimbret {

namespace {

// A pull judges a shadow list logged up to this long before it.
constexpr double shadowWindow = 3600;

// One entry of the window. Texts are in NFC, so that canonically equivalent texts compare equal as bytes; the
// mode is read from its text in NFC, and is nothing for a text that names no mode.
struct EntryRow {
    std::int64_t id;
    std::optional<JournalEntry::Mode> mode;
    std::string bundleID;
    std::string fingerprint;
    double at;
    std::vector<std::int64_t> items;  // in shown order
};

struct OutcomeRow {
    std::int64_t itemID;
    std::int64_t position;
    Outcome outcome;
};

// The start of the window as Unix seconds. The day count is widened to a double before it is scaled, so
// even the widest window stays a finite time instead of overflowing.
double windowStart(std::int64_t days, Date now) {
    return now.unixSeconds() - static_cast<double>(days) * 86'400.0;
}

std::vector<std::int64_t> shownItems(const std::string& suggestions) {
    std::vector<std::int64_t> items;
    try {
        for (const auto& shown : json::decodeText<std::vector<JournalEntry::Shown>>(suggestions)) {
            items.push_back(shown.itemID);
        }
    } catch (const json::DecodingError&) {
        // A list that does not decode has no items; the entry still counts where items are not needed.
        items.clear();
    }
    return items;
}

std::optional<double> share(std::int64_t hits, std::int64_t judged) {
    if (judged < 1) return std::nullopt;
    return static_cast<double>(hits) / static_cast<double>(judged);
}

bool anyUseful(const std::vector<OutcomeRow>& outcomes) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const OutcomeRow& o) { return isUseful(o.outcome); });
}

}  // namespace

JournalStats Journal::stats(std::int64_t days, Date now) {
    const double since = windowStart(days, now);
    std::vector<EntryRow> entries;
    std::unordered_map<std::int64_t, std::vector<OutcomeRow>> outcomes;
    JournalStats stats;
    stats.days = days;

    pool_->read([&](db::Connection& db) {
        for (const auto& row :
             db.fetchAll("SELECT id, mode, bundle_id, fingerprint, at, suggestions FROM entry WHERE at >= ?",
                         {since})) {
            entries.push_back({row.get<std::int64_t>("id"),
                               journalMode(nfcNormalized(row.get<std::string>("mode"))),
                               nfcNormalized(row.get<std::string>("bundle_id")),
                               nfcNormalized(row.get<std::string>("fingerprint")), row.get<double>("at"),
                               shownItems(row.get<std::string>("suggestions"))});
        }
        for (const auto& row :
             db.fetchAll("SELECT entry_id, item_id, position, outcome FROM outcome WHERE at >= ?", {since})) {
            auto kind = outcome(row.get<std::string>("outcome"));
            if (!kind) continue;  // not one of the ten: neither grouped nor counted
            outcomes[row.get<std::int64_t>("entry_id")].push_back(
                {row.get<std::int64_t>("item_id"), row.get<std::int64_t>("position"), *kind});
            if (isUseful(*kind)) {
                ++stats.useful;
            } else if (*kind == Outcome::ignored) {
                ++stats.ignored;
            } else {
                ++stats.dismissed;
            }
        }
    });

    static const std::string calendar = nfcNormalized(calendarBundleID());
    const std::vector<OutcomeRow> none;
    auto outcomesOf = [&](std::int64_t id) -> const std::vector<OutcomeRow>& {
        auto found = outcomes.find(id);
        return found == outcomes.end() ? none : found->second;
    };

    std::int64_t judgedPulls = 0, firstPositionHits = 0, anyPositionHits = 0;
    std::int64_t judgedAmbient = 0, ambientHits = 0, judgedCalendar = 0, calendarHits = 0;
    std::unordered_map<std::string, std::vector<const EntryRow*>> pullsByFingerprint;
    for (const auto& entry : entries) {
        const auto& judged = outcomesOf(entry.id);
        if (entry.bundleID == calendar) {
            ++stats.calendar;
            if (entry.mode == JournalEntry::Mode::ambient && !judged.empty()) {
                ++judgedCalendar;
                if (anyUseful(judged)) ++calendarHits;
            }
        }
        if (entry.mode == JournalEntry::Mode::pull) {
            ++stats.pulls;
            pullsByFingerprint[entry.fingerprint].push_back(&entry);
            if (judged.empty()) continue;
            ++judgedPulls;
            if (std::any_of(judged.begin(), judged.end(),
                            [](const OutcomeRow& o) { return isUseful(o.outcome) && o.position == 0; })) {
                ++firstPositionHits;
            }
            if (anyUseful(judged)) ++anyPositionHits;
        } else if (entry.mode == JournalEntry::Mode::ambient) {
            ++stats.ambient;
            if (judged.empty()) continue;
            ++judgedAmbient;
            if (anyUseful(judged)) ++ambientHits;
        } else {
            ++stats.shadow;
        }
    }

    // A shadow list is judged through the pulls for the same context in the hour from its logging: a hit
    // when one of them found its first item useful.
    std::int64_t judgedShadows = 0, shadowHits = 0;
    for (const auto& entry : entries) {
        if (entry.mode != JournalEntry::Mode::shadow || entry.items.empty()) continue;
        auto pulls = pullsByFingerprint.find(entry.fingerprint);
        if (pulls == pullsByFingerprint.end()) continue;
        bool judged = false, hit = false;
        for (const EntryRow* pull : pulls->second) {
            if (pull->at < entry.at || pull->at - entry.at >= shadowWindow) continue;
            const auto& pullOutcomes = outcomesOf(pull->id);
            if (pullOutcomes.empty()) continue;
            judged = true;
            hit = hit || std::any_of(pullOutcomes.begin(), pullOutcomes.end(), [&](const OutcomeRow& o) {
                      return isUseful(o.outcome) && o.itemID == entry.items.front();
                  });
        }
        if (!judged) continue;
        ++judgedShadows;
        if (hit) ++shadowHits;
    }

    stats.pullPrecisionAt1 = share(firstPositionHits, judgedPulls);
    stats.pullPrecisionAt3 = share(anyPositionHits, judgedPulls);
    stats.ambientPrecision = share(ambientHits, judgedAmbient);
    stats.calendarPrecision = share(calendarHits, judgedCalendar);
    stats.shadowPrecision = share(shadowHits, judgedShadows);
    return stats;
}

}  // namespace nimbret
