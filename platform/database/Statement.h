#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/database/DatabaseValue.h"
#include "platform/database/Row.h"

struct sqlite3_stmt;

namespace nimbret::db {

class Cursor;

// One prepared SQL statement of a connection, reusable with new arguments. Move-only; finalised when
// destroyed. Must not outlive its connection and is used on one thread at a time, like its connection.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds `arguments` to the parameters in order and runs the statement to its end. A number of arguments
    // other than the statement's number of parameters fails with SQLITE_RANGE before anything runs.
    void execute(const Arguments& arguments = {});
    // Runs the statement and collects every row.
    std::vector<Row> fetchAll(const Arguments& arguments = {});
    // Runs the statement and returns its first row, if any.
    std::optional<Row> fetchOne(const Arguments& arguments = {});

    const std::string& sql() const { return sql_; }

  private:
    friend class Connection;
    friend class Cursor;
    Statement(sqlite3_stmt* statement, std::string sql);

    void bind(const Arguments& arguments);
    // Steps once: true when a row is ready, false at the end. Throws on failure (the statement is reset).
    bool step();
    void readRow(Row& row);
    [[noreturn]] void fail(int code);

    sqlite3_stmt* statement_ = nullptr;
    std::string sql_;
    std::shared_ptr<const std::vector<std::string>> columns_;
};

// A forward cursor over the rows of one statement: each `next()` steps once and refills `row()` in place, so
// no more than one row is held at a time. Owns its statement. Must not outlive the transaction it reads in.
class Cursor {
  public:
    Cursor(Statement statement, const Arguments& arguments = {});

    // Steps to the next row: true when `row()` holds it, false at the end (and on every later call).
    bool next();
    // The current row; valid after `next()` returned true, until the next call.
    const Row& row() const { return row_; }

  private:
    Statement statement_;
    Row row_;
    bool done_ = false;
};

}  // namespace nimbret::db
