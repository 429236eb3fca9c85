#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/database/DatabaseConfiguration.h"
#include "platform/database/DatabaseValue.h"
#include "platform/database/Row.h"
#include "platform/database/Statement.h"

struct sqlite3;

namespace nimbret::db {

// One SQLite connection. A pool or queue owns its connections and hands one to a transaction body, which
// may use it only until it returns. Not safe for concurrent use: one thread at a time (the pool ensures it).
// Every failure throws DatabaseError.
class Connection {
  public:
    enum class Mode { readWrite, readOnly };

    // Opens `path` (":memory:" for a private in-memory database), creating the file in read-write mode, and
    // applies `configuration` (busy timeout, foreign keys, then the preparation hook).
    Connection(const std::string& path, Mode mode, const DatabaseConfiguration& configuration);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Prepares the single statement `sql` (trailing white space allowed; more than one statement fails).
    Statement prepare(std::string_view sql);
    // The statement `sql` prepared once for the life of the connection and reused by every later call with
    // the same text, for statements run very often. Valid until the connection closes; fails as `prepare`.
    Statement& cached(std::string_view sql);

    // Runs every statement of `sql` in order. `arguments` are bound to the parameters of all statements
    // together, in order of appearance; any left over, or missing, fail with SQLITE_RANGE.
    void execute(std::string_view sql, const Arguments& arguments = {});

    std::vector<Row> fetchAll(std::string_view sql, const Arguments& arguments = {});
    std::optional<Row> fetchOne(std::string_view sql, const Arguments& arguments = {});
    // A cursor over the rows of the single statement `sql`.
    Cursor cursor(std::string_view sql, const Arguments& arguments = {});

    // The row id of the last successful insert on this connection.
    std::int64_t lastInsertedRowID() const;
    // Rows changed by the last completed INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Whether a table (or view, or virtual table) named `name` exists in the main schema.
    bool tableExists(std::string_view name);
    // Whether a transaction is open on this connection.
    bool isInsideTransaction() const;

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

  private:
    [[noreturn]] void fail(int code, std::string_view sql) const;

    sqlite3* db_ = nullptr;
    std::string path_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;  // finalised before the close
};

}  // namespace nimbret::db
