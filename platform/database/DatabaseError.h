#pragma once

#include <stdexcept>
#include <string>

namespace nimbret::db {

// A failed database operation: the SQLite result code (extended when SQLite gives one), SQLite's message, and
// the statement that failed (empty when the failure is not tied to one, such as opening a file). Decoding a
// row value of the wrong type, or NULL where a value is required, is reported as SQLITE_MISMATCH.
//
// `what()` reads "SQLite error <code>: <message>", followed by " - while executing `<statement>`" when a
// statement is known. Statements never contain outside values (those are bound), so the text may be shown.
class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(int code, std::string message, std::string statement = "");

    int code() const { return code_; }
    // The primary result code (the low byte of the extended code), for example SQLITE_CONSTRAINT.
    int primaryCode() const { return code_ & 0xff; }
    const std::string& message() const { return message_; }
    const std::string& statement() const { return statement_; }

  private:
    int code_;
    std::string message_;
    std::string statement_;
};

}  // namespace nimbret::db
