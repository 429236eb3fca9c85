#include "platform/database/Database.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nimbret::db {

namespace {
// The databases the calling thread is writing to.
thread_local std::vector<const Database*> writing;
}  // namespace

Database::WriteGuard::WriteGuard(const Database* database) : database_(database) {
    if (std::find(writing.begin(), writing.end(), database) != writing.end()) {
        throw std::logic_error(
            "A transaction that needs the writer was started inside a write on the same database");
    }
    writing.push_back(database);
}

Database::WriteGuard::~WriteGuard() {
    writing.erase(std::find(writing.begin(), writing.end(), database_));
}

namespace {
// Rolls back what is left of a failed transaction; some failures (a full disk, an interrupt) already did.
// The original error is the one to report, so a failing rollback is not.
void rollBackQuietly(Connection& connection) noexcept {
    if (!connection.isInsideTransaction()) return;
    try {
        connection.execute("ROLLBACK");
    } catch (...) {
    }
}
}  // namespace

void Database::transact(Connection& connection, const char* begin,
                        const std::function<void(Connection&)>& body) {
    connection.cached(begin).execute();
    try {
        body(connection);
        connection.cached("COMMIT").execute();
    } catch (...) {
        rollBackQuietly(connection);
        throw;
    }
}

}  // namespace nimbret::db
