#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/database/Database.h"

namespace nimbret::db {

// Brings a database's schema up to date through named migrations. The identifiers of applied migrations are
// recorded in the table "schema_migrations" (one column `identifier`) inside the database itself. `migrate`
// applies, in registration order, each migration not yet recorded, each in its own write transaction that
// also records it; a failing migration throws, and those committed before it stay applied.
class Migrator {
  public:
    using Migration = std::function<void(Connection&)>;

    // Adds a migration after those already registered. An identifier registered twice throws logic_error.
    void registerMigration(std::string identifier, Migration migration);

    // Applies every pending migration; with `upTo`, stops after the migration of that identifier (which must
    // be registered).
    void migrate(Database& database, const std::optional<std::string>& upTo = std::nullopt) const;

    // The identifiers recorded in the database (empty when it was never migrated), in the order applied.
    static std::vector<std::string> appliedIdentifiers(Connection& connection);

    const std::vector<std::string>& identifiers() const { return identifiers_; }

  private:
    std::vector<std::string> identifiers_;
    std::vector<Migration> migrations_;
};

}  // namespace nimbret::db
