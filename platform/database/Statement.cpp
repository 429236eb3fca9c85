/*
 * Runs a prepared SQLite statement: binds arguments, steps through the result, copies column
 * values into rows and turns SQLite error codes into DatabaseError. execute, fetchAll and fetchOne
 * start with bind, which resets the statement, and then drive step and readRow; Cursor spreads the
 * same sequence over successive calls of next. The handle and its position are shared state, so a
 * new run ends one still in progress. A run that reaches its end or fails in SQLite leaves the
 * statement reset for the next bind.
 */
#include "platform/database/Statement.h"

#include <sqlite3.h>

#include <utility>

#include "platform/database/DatabaseError.h"

namespace nimbret::db {

Statement::Statement(sqlite3_stmt* statement, std::string sql) : statement_(statement), sql_(std::move(sql)) {
    // The names are read once and kept behind a shared pointer, so that readRow can hand the same
    // list to the rows it builds. A statement that returns no rows, such as an INSERT, has zero
    // columns.
    auto names = std::make_shared<std::vector<std::string>>();
    int count = sqlite3_column_count(statement_);
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement_, i);
        // SQLite returns null here when it runs out of memory, and a std::string must not be built
        // from null.
        names->emplace_back(name ? name : "");
    }
    columns_ = std::move(names);
}

// The source is left with a null handle, which sqlite3_finalize ignores, so its destructor does
// not release the statement a second time.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old handle must be released before it is overwritten. The self-assignment test keeps
        // this from finalising the handle that is about to be kept.
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        sql_ = std::move(other.sql_);
        columns_ = std::move(other.columns_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

void Statement::fail(int code) {
    sqlite3* db = sqlite3_db_handle(statement_);
    int extended = db ? sqlite3_extended_errcode(db) : code;
    // The message is copied before the reset, because later SQLite calls on the connection may
    // overwrite the text it points to.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_reset(statement_);
    throw DatabaseError(extended, std::move(message), sql_);
}

void Statement::bind(const Arguments& arguments) {
    // SQLite refuses to bind to a statement that is still in the middle of a run, so the reset
    // comes first. Its result is ignored because it only repeats the error of the previous run.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    int expected = sqlite3_bind_parameter_count(statement_);
    // Thrown directly rather than through fail, since SQLite has recorded no error of its own for
    // this mismatch.
    if (static_cast<std::size_t>(expected) != arguments.size()) {
        throw DatabaseError(SQLITE_RANGE,
                            "wrong number of statement arguments: expected " + std::to_string(expected) +
                                ", got " + std::to_string(arguments.size()),
                            sql_);
    }
    for (int i = 0; i < expected; ++i) {
        const auto& storage = arguments[static_cast<std::size_t>(i)].storage();
        int index = i + 1;
        int rc = SQLITE_OK;
        if (auto v = std::get_if<std::int64_t>(&storage)) {
            rc = sqlite3_bind_int64(statement_, index, *v);
        } else if (auto v = std::get_if<double>(&storage)) {
            rc = sqlite3_bind_double(statement_, index, *v);
        } else if (auto v = std::get_if<std::string>(&storage)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the arguments need not outlive this
            // call even though stepping happens later.
            rc = sqlite3_bind_text64(statement_, index, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto v = std::get_if<Blob>(&storage)) {
            // A zero-length blob is still a blob, not NULL: bind it as one explicitly.
            rc = v->empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                            : sqlite3_bind_blob64(statement_, index, v->data(), v->size(), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(statement_, index);
        }
        if (rc != SQLITE_OK) fail(rc);
    }
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(statement_);
        return false;
    }
    fail(rc);
}

void Statement::readRow(Row& row) {
    std::size_t count = columns_->size();
    // A new row gets its slots here; a cursor's row already has the right size after its first
    // step, so its values are overwritten in place.
    if (row.size() != count) {
        row = Row(columns_, std::vector<DatabaseValue>(count));
    }
    auto& target = row.mutableValues();
    for (std::size_t i = 0; i < count; ++i) {
        int column = static_cast<int>(i);
        auto& storage = target[i].storage();
        switch (sqlite3_column_type(statement_, column)) {
            case SQLITE_INTEGER:
                storage = static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
                break;
            case SQLITE_FLOAT:
                storage = sqlite3_column_double(statement_, column);
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its size: the fetch may convert the value to UTF-8,
                // and the byte count must describe the converted form. Passing the size also keeps
                // embedded zero bytes.
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
                auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
                if (auto existing = std::get_if<std::string>(&storage)) {
                    existing->assign(text, size);  // keeps the buffer when a cursor refills the row
                } else {
                    storage = std::string(text, size);
                }
                break;
            }
            case SQLITE_BLOB: {
                auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
                auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
                if (auto existing = std::get_if<Blob>(&storage)) {
                    existing->assign(bytes, bytes + size);
                } else {
                    storage = Blob(bytes, bytes + size);
                }
                break;
            }
            default:
                storage = std::monostate{};
        }
    }
}

void Statement::execute(const Arguments& arguments) {
    bind(arguments);
    while (step()) {
    }
}

std::vector<Row> Statement::fetchAll(const Arguments& arguments) {
    bind(arguments);
    std::vector<Row> rows;
    while (step()) {
        Row row;
        readRow(row);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<Row> Statement::fetchOne(const Arguments& arguments) {
    bind(arguments);
    if (!step()) return std::nullopt;
    Row row;
    readRow(row);
    // The run stops with rows possibly left, so it is ended here, after readRow has copied the
    // values: the reset invalidates the column pointers.
    sqlite3_reset(statement_);
    return row;
}

Cursor::Cursor(Statement statement, const Arguments& arguments) : statement_(std::move(statement)) {
    statement_.bind(arguments);
}

bool Cursor::next() {
    if (done_) return false;
    // Once the end or a failure is reached, stay there: stepping again would restart the statement.
    done_ = true;
    if (!statement_.step()) return false;
    // Cleared only once a row has arrived, so an exception from step leaves the cursor ended.
    done_ = false;
    statement_.readRow(row_);
    return true;
}

}  // namespace nimbret::db
