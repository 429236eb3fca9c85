/*
 * Keeps shown suggestion lists and the user's reactions in two SQLite tables, each outcome row
 * pointing to its entry. The constructor must finish the migration before the other methods run,
 * since they rely on its tables. An id returned by log is what record later expects as the entry
 * id.
 */
#include "NimbretCore/store/Journal.h"

#include <string>

#include "NimbretCore/store/PrivateDatabase.h"
#include "platform/database/Migrator.h"

namespace nimbret {

namespace {

// How long an entry keeps its debug context: 14 days.
constexpr double debugContextLifetime = 1'209'600;

// Runs once per file as migration "v1", so a later change to the tables needs a migration of its
// own. The item_id column references no table, because items live in another database.
constexpr const char* schemaV1 = R"sql(CREATE TABLE entry (
    id INTEGER PRIMARY KEY,
    at REAL NOT NULL,
    mode TEXT NOT NULL,
    bundle_id TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    dwell REAL NOT NULL,
    suggestions TEXT NOT NULL,
    debug_context TEXT
);
CREATE INDEX entry_fingerprint ON entry(fingerprint, at);
CREATE TABLE outcome (
    id INTEGER PRIMARY KEY,
    entry_id INTEGER NOT NULL REFERENCES entry(id) ON DELETE CASCADE,
    item_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    at REAL NOT NULL
);
CREATE INDEX outcome_entry ON outcome(entry_id);
)sql";

}  // namespace

Journal::Journal(const URL& url, Date now) {
    db::Migrator migrator;
    migrator.registerMigration("v1", [](db::Connection& db) { db.execute(schemaV1); });
    pool_ = openPrivateDatabase(url.path(), {}, migrator);
    pool_->write([&](db::Connection& db) {
        // Only the context is cleared; the row stays for the statistics. An entry exactly 14 days
        // old still keeps its context.
        db.execute("UPDATE entry SET debug_context = NULL WHERE at < ?",
                   {now.unixSeconds() - debugContextLifetime});
    });
}

std::int64_t Journal::log(const JournalEntry& entry, Date at) {
    const std::string suggestions = json::encodeText(entry.suggestions);  // before anything is written
    return pool_->write([&](db::Connection& db) {
        db.execute(
            "INSERT INTO entry (at, mode, bundle_id, fingerprint, dwell, suggestions, debug_context)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {at.unixSeconds(), std::string(rawValue(entry.mode)), entry.bundleID, entry.fingerprint,
             entry.dwellSeconds, suggestions, entry.debugContext});
        // Read inside the same write, so no other insert can come between and change the id.
        return db.lastInsertedRowID();
    });
}

void Journal::record(Outcome outcome, std::int64_t entryID, std::int64_t itemID, std::int64_t position,
                     Date at) {
    pool_->write([&](db::Connection& db) {
        // Checked in the transaction that inserts, so the entry cannot be deleted in between. Only
        // the entry's existence is tested, not whether its list held this item at this position.
        if (!db.fetchOne("SELECT 1 FROM entry WHERE id = ?", {entryID})) {
            throw UnknownSuggestionError("Unknown suggestion: item " + std::to_string(itemID) +
                                         " at position " + std::to_string(position) + " of journal entry " +
                                         std::to_string(entryID) + ", which was never logged.");
        }
        db.execute("INSERT INTO outcome (entry_id, item_id, position, outcome, at) VALUES (?, ?, ?, ?, ?)",
                   {entryID, itemID, position, std::string(rawValue(outcome)), at.unixSeconds()});
    });
}

void Journal::deleteAll() {
    // Outcomes go first because they reference entries, so no outcome is left without its entry at
    // any step.
    pool_->write([](db::Connection& db) { db.execute("DELETE FROM outcome; DELETE FROM entry;"); });
}

}  // namespace nimbret
