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

// A write of a pool that the storage refused: the disk is full (SQLITE_FULL), an I/O error (SQLITE_IOERR), or
// the file or its file system is read-only (SQLITE_READONLY). It says that the database can't be written now,
// whatever was being written; the code, message and text are the SQLite error's.
class StorageError : public DatabaseError {
  public:
    explicit StorageError(const DatabaseError& error)
        : DatabaseError(error.code(), error.message(), error.statement()) {}

    // Whether `error` is one the storage causes.
    static bool isStorageFailure(const DatabaseError& error);
};

}  // namespace nimbret::db
