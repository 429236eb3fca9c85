// Index counts, source statuses and meta values of the index store.

#include <charconv>
#include <cmath>

#include "NimbretCore/store/IndexStore.h"

namespace nimbret {

namespace {

// The key is bound as a parameter, so a key's text is never parsed as SQL.
constexpr const char* selectMeta = "SELECT value FROM meta WHERE key = ?";

// Takes the caller's connection, so sourceStatuses can look up a value inside the read it already
// holds. A missing key gives nullopt, which stays distinct from a stored empty text.
std::optional<std::string> metaValue(db::Connection& db, const std::string& key) {
    auto row = db.fetchOne(selectMeta, {key});
    if (!row) return std::nullopt;
    return row->get<std::string>("value");
}

// Unix seconds written as a decimal number: the whole text, no white space, an optional sign, finite.
std::optional<Date> unixTime(const std::string& text) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading plus sign, so one is dropped first: "+12.5" is
    // parsed as "12.5".
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;  // "+-1"
    }
    double seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The end check refuses leftovers such as the space in "12 ", and isfinite refuses "inf" and
    // "nan", which from_chars parses without an error. Empty text fails with an error code.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(seconds))
        return std::nullopt;
    return Date::fromUnixSeconds(seconds);
}

}  // namespace

// Reads the per-status sums from item_count when the store has them, and otherwise groups the item
// table itself. Both statements give the same columns, so one loop serves either. Rows of
// (document, indexed, 3) and (document, waiting, 2) give items 5, waiting 2 and 3 indexed
// documents.
IndexCounts IndexStore::counts() {
    return pool_->read([&](db::Connection& db) {
        IndexCounts counts;
        const char* groups =
            hasStatusCounts_
                ? "SELECT kind, state, sum(n) AS n FROM item_count WHERE n > 0 GROUP BY kind, state"
                : "SELECT kind, state, count(*) AS n FROM item GROUP BY kind, state";
        for (const auto& row : db.fetchAll(groups)) {
            const auto n = row.get<std::int64_t>("n");
            // Added before the state is looked at, so the total also takes in rows whose state or
            // kind is not recognized below.
            counts.items += n;
            switch (static_cast<ItemState>(row.get<std::int64_t>("state"))) {
                case ItemState::waiting:
                    counts.waiting += n;
                    break;
                case ItemState::indexed:
                    if (auto kind = itemKind(row.get<std::string>("kind"))) counts.indexed[*kind] += n;
                    break;
                case ItemState::unreadable:
                    counts.unreadable += n;
                    break;
                default:
                    break;
            }
        }
        counts.units = unitCount(db);
        return counts;
    });
}

// Runs on the caller's connection, so the total comes from the same read as the caller's other
// figures. A missing row or a NULL counts as 0.
std::int64_t IndexStore::unitCount(db::Connection& db) const {
    const auto row =
        db.fetchOne(hasStatusCounts_ ? "SELECT n FROM unit_count WHERE id = 1" : "SELECT count(*) FROM unit");
    return row ? row->optional<std::int64_t>(0).value_or(0) : 0;
}

// Gives one entry per listed source, in the order of the loop. A source without items still gets
// its entry, with zero counts.
std::vector<SourceStatus> IndexStore::sourceStatuses() {
    return pool_->read([&](db::Connection& db) {
        std::vector<SourceStatus> statuses;
        auto groups = db.prepare(
            hasStatusCounts_ ? "SELECT state, sum(n) AS n FROM item_count WHERE source = ? GROUP BY state"
                             : "SELECT state, count(*) AS n FROM item WHERE source = ? GROUP BY state");
        for (ItemSource source : {ItemSource::file, ItemSource::notes, ItemSource::messages}) {
            SourceStatus status;
            status.source = source;
            const std::string raw(rawValue(source));
            for (const auto& row : groups.fetchAll({raw})) {
                const auto n = row.get<std::int64_t>("n");
                switch (static_cast<ItemState>(row.get<std::int64_t>("state"))) {
                    case ItemState::waiting:
                        status.waiting += n;
                        break;
                    case ItemState::indexed:
                        status.indexed += n;
                        break;
                    case ItemState::unreadable:
                        status.unreadable += n;
                        break;
                    default:
                        break;
                }
            }
            // The key is the source's raw value after "checked_". A value that unixTime refuses
            // leaves lastChecked empty, just as a missing one does.
            if (auto checked = metaValue(db, "checked_" + raw)) status.lastChecked = unixTime(*checked);
            statuses.push_back(status);
        }
        return statuses;
    });
}

std::optional<std::string> IndexStore::meta(const std::string& key) {
    return pool_->read([&](db::Connection& db) { return metaValue(db, key); });
}

// One statement covers both cases: a new key is inserted, and a known key has its value
// overwritten through the "excluded" row, which holds the values just offered.
void IndexStore::setMeta(const std::string& key, const std::string& value) {
    pool_->write([&](db::Connection& db) {
        db.execute(
            "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value",
            {key, value});
    });
}

}  // namespace nimbret
