/*
 * Builds the text of a database error once, at construction, and picks out by primary result code
 * the errors that the storage causes.
 */
#include "platform/database/DatabaseError.h"

#include <sqlite3.h>

namespace nimbret::db {

namespace {
std::string describe(int code, const std::string& message, const std::string& statement) {
    std::string text = "SQLite error " + std::to_string(code) + ": " + message;
    if (!statement.empty()) text += " - while executing `" + statement + "`";
    return text;
}
}  // namespace

// The base is initialised first, so describe reads the strings before they are moved from.
DatabaseError::DatabaseError(int code, std::string message, std::string statement)
    : std::runtime_error(describe(code, message, statement)),
      code_(code),
      message_(std::move(message)),
      statement_(std::move(statement)) {}

bool StorageError::isStorageFailure(const DatabaseError& error) {
    // Extended codes fold into their primary one: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10,
    // SQLITE_IOERR.
    const int code = error.primaryCode();
    return code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_READONLY;
}

}  // namespace nimbret::db
