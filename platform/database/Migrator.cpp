/*
 * Keeps migrations in two vectors in step, identifier and function at the same index, and asks the
 * schema_migrations table which have run. migrate makes sure of the table, then gives each
 * migration up to the chosen end a write of its own that checks, applies and records it together.
 */
#include "platform/database/Migrator.h"

#include <algorithm>
#include <stdexcept>

namespace nimbret::db {

namespace {
constexpr const char* createTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)";
}

void Migrator::registerMigration(std::string identifier, Migration migration) {
    if (std::find(identifiers_.begin(), identifiers_.end(), identifier) != identifiers_.end()) {
        throw std::logic_error("Migration \"" + identifier + "\" is registered twice");
    }
    identifiers_.push_back(std::move(identifier));
    migrations_.push_back(std::move(migration));
}

std::vector<std::string> Migrator::appliedIdentifiers(Connection& connection) {
    std::vector<std::string> applied;
    if (!connection.tableExists("schema_migrations")) return applied;
    // The rowid grows with each insertion and so gives the order applied; ordering by the text key
    // would sort by name instead.
    for (const auto& row : connection.fetchAll("SELECT identifier FROM schema_migrations ORDER BY rowid")) {
        applied.push_back(row.get<std::string>("identifier"));
    }
    return applied;
}

void Migrator::migrate(Database& database, const std::optional<std::string>& upTo) const {
    std::size_t end = identifiers_.size();
    // Settled before the first write, so an unknown identifier leaves the database untouched.
    if (upTo) {
        auto found = std::find(identifiers_.begin(), identifiers_.end(), *upTo);
        if (found == identifiers_.end())
            throw std::logic_error("No migration \"" + *upTo + "\" is registered");
        // One past the match: naming the second of five migrations gives an end of 2, so indices 0
        // and 1 are considered.
        end = static_cast<std::size_t>(found - identifiers_.begin()) + 1;
    }
    database.write([](Connection& db) { db.execute(createTable); });
    for (std::size_t i = 0; i < end; ++i) {
        database.write([&](Connection& db) {
            // Checked inside the write, so two processes migrating the same file apply each migration once.
            if (db.fetchOne("SELECT 1 FROM schema_migrations WHERE identifier = ?", {identifiers_[i]}))
                return;
            migrations_[i](db);
            db.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {identifiers_[i]});
        });
    }
}

}  // namespace nimbret::db
