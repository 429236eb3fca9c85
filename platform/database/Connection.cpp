/*
 * Wraps one SQLite handle from opening to closing and turns SQLite's failures into DatabaseError.
 * Single statements go through prepare, which the fetching methods and cursor call afresh each
 * time, while cached keeps its statements in a map for the life of the connection. A text of
 * several statements goes through execute, which prepares each one only after the previous has
 * run, so a later statement can use a table that an earlier one created.
 */
#include "platform/database/Connection.h"

#include <sqlite3.h>

#include "platform/database/DatabaseError.h"
#include "platform/database/GatheringFileLayer.h"

namespace nimbret::db {

Connection::Connection(const std::string& path, Mode mode, const DatabaseConfiguration& configuration)
    : path_(path) {
    // Each connection is used by one thread at a time under the pool's locks, so SQLite's own per-connection
    // mutex is not needed.
    // Files go through the layer that writes each commit of the write-ahead log with one system call.
    int flags = SQLITE_OPEN_NOMUTEX |
                (mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, gatheringFileLayer());
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the message and code
        // must be read from it before it is closed. Without a handle, only rc is left to describe
        // the failure.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        std::string where = configuration.label.empty() ? path : configuration.label;
        throw DatabaseError(code, message + " (opening " + where + ")");
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        // The timeout is set first so that it already covers the statements of the preparation
        // hook.
        sqlite3_busy_timeout(db_, static_cast<int>(configuration.busyTimeout.count()));
        if (configuration.foreignKeysEnabled) execute("PRAGMA foreign_keys = ON");
        if (configuration.prepareDatabase) configuration.prepareDatabase(*this);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    // Cached statements go before their connection; sqlite3_close_v2 would otherwise keep the
    // handle alive until they are finalised.
    cache_.clear();
    sqlite3_close_v2(db_);
}

void Connection::fail(int code, std::string_view sql) const {
    int extended = sqlite3_extended_errcode(db_);
    throw DatabaseError(extended ? extended : code, sqlite3_errmsg(db_), std::string(sql));
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK) fail(rc, sql);
    Statement prepared(statement, std::string(sql));
    // Blank text or a lone comment prepares successfully but yields no statement.
    if (!statement) throw DatabaseError(SQLITE_MISUSE, "empty statement", std::string(sql));
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    // A comment after the semicolon counts as more text, so "SELECT 1; -- x" fails while "SELECT
    // 1; " passes.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        throw DatabaseError(SQLITE_MISUSE, "more than one statement where one is expected", std::string(sql));
    }
    return prepared;
}

Statement& Connection::cached(std::string_view sql) {
    std::string key(sql);
    auto found = cache_.find(key);
    if (found != cache_.end()) return *found->second;
    // Prepared before the insertion, so text that fails to prepare leaves no entry behind.
    auto statement = std::make_unique<Statement>(prepare(sql));
    return *cache_.emplace(std::move(key), std::move(statement)).first->second;
}

void Connection::execute(std::string_view sql, const Arguments& arguments) {
    std::size_t used = 0;
    std::string_view rest = sql;
    while (!rest.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
        if (rc != SQLITE_OK) fail(rc, rest);
        std::size_t length = static_cast<std::size_t>(tail - rest.data());
        std::string text(rest.substr(0, length));
        rest.remove_prefix(length);
        if (!raw) continue;  // white space or a comment
        Statement statement(raw, std::move(text));
        auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(raw));
        // For "INSERT INTO a VALUES (?, ?); DELETE FROM b WHERE c = ?" the first statement takes
        // arguments 0 and 1, the second argument 2. Given only two arguments, the insert has
        // already run when this throws, so undoing it needs a surrounding transaction.
        if (used + count > arguments.size()) {
            throw DatabaseError(SQLITE_RANGE, "not enough statement arguments", statement.sql());
        }
        Arguments own(arguments.begin() + static_cast<std::ptrdiff_t>(used),
                      arguments.begin() + static_cast<std::ptrdiff_t>(used + count));
        used += count;
        statement.execute(own);
    }
    // Leftover arguments are known only at the end, after every statement has run.
    if (used != arguments.size()) {
        throw DatabaseError(SQLITE_RANGE,
                            "too many statement arguments: " + std::to_string(arguments.size()) + " given, " +
                                std::to_string(used) + " used",
                            std::string(sql));
    }
}

std::vector<Row> Connection::fetchAll(std::string_view sql, const Arguments& arguments) {
    return prepare(sql).fetchAll(arguments);
}

std::optional<Row> Connection::fetchOne(std::string_view sql, const Arguments& arguments) {
    return prepare(sql).fetchOne(arguments);
}

Cursor Connection::cursor(std::string_view sql, const Arguments& arguments) {
    return Cursor(prepare(sql), arguments);
}

std::int64_t Connection::lastInsertedRowID() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

bool Connection::tableExists(std::string_view name) {
    // This comparison is case-sensitive, unlike SQLite's own lookup of table names.
    return fetchOne("SELECT 1 FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?",
                    {std::string(name)})
        .has_value();
}

bool Connection::isInsideTransaction() const {
    // SQLite turns autocommit off at BEGIN and on again at the commit or rollback, including a
    // rollback it does itself after some errors.
    return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace nimbret::db
