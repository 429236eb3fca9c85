#pragma once

// Rows of a foreign SQLite store made from fuzzer input, for the harnesses of the store readers, and the
// inverse encoding that turns a store the test support wrote into such input, for their seeds.
//
// The rows are a list of records to the end of the input. A record is a table byte (an index into the
// store's tables in the order they were created, modulo their number), an assignment count byte, and that
// many assignments: a column byte (an index into the table's columns, modulo their number) and a value. A
// value is a tag byte, whose low three bits give its kind, followed by what the kind reads:
//
//   0  NULL
//   1  an integer from -128 to 127: one byte
//   2  an integer: 8 bytes, little-endian
//   3  a real: the 8 bytes of a double, little-endian
//   4  a text: a base-128 length, then its bytes (not necessarily UTF-8)
//   5  a blob: a base-128 length, then its bytes
//   6  a body: a base-128 length, then a text, which the harness wraps into a blob (a message or note body)
//   7  a time near `recentNanoseconds`: two bytes, a little-endian signed count of seconds from it, stored as
//      nanoseconds
//
// Bytes cut off by the end of the input read as zero. Each record becomes one INSERT of the columns it
// assigns (a column assigned twice takes the later value), so the store's defaults fill the others; a row
// the schema refuses (a constraint, a text for an integer key) is left out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/InputFile.h"
#include "platform/database/Connection.h"
#include "platform/database/Row.h"

namespace nimbret::fuzz {

// 2023-03-08 20:26:40 UTC in nanoseconds since 2001: the centre of the times that tag 7 writes.
inline constexpr std::int64_t recentNanoseconds = 700'000'000'000'000'000;

// Reads the input from its start; bytes past the end read as zero.
class InputBytes {
  public:
    explicit InputBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return position_ >= bytes_.size(); }
    std::uint8_t byte() { return atEnd() ? 0 : bytes_[position_++]; }
    // A little-endian number of `count` bytes (at most 8).
    std::uint64_t littleEndian(std::size_t count);
    // A base-128 length, at most what is left of the input.
    std::size_t length();
    std::string text(std::size_t count);

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A table of a store and its columns, in the schema's order.
struct StoreTable {
    std::string name;
    std::vector<std::string> columns;
};

// The tables of the store on `connection` in the order they were created (SQLite's own excluded).
std::vector<StoreTable> storeTables(db::Connection& connection);

// Removes the store at `path` with its journal, write-ahead log and shared memory, where there are any.
void removeStore(const std::filesystem::path& path);

// Makes the blob of a body (value tag 6) from its text.
using BodyWriter = std::function<db::Blob(std::string_view text)>;

// Reads the records to the end of `input` and inserts them through `connection`.
void insertRows(db::Connection& connection, InputBytes& input, const BodyWriter& body);

// The records of every row of every table of the store on `connection`, table by table in row order, such
// that `insertRows` on an empty store of the same schema writes the same rows again.
std::string encodedRows(db::Connection& connection);

// Runs `checks`, the reads of a store and the promises about them. The readers throw nothing but the
// database's error, which the checks catch where a read may fail: any other exception that escapes is a
// broken promise, reported with its type and message.
void checkReads(const std::function<void()>& checks);

// A table of a store as it was written.
struct StoredTable {
    std::vector<std::string> columns;
    std::vector<db::Row> rows;  // in row id order, each led by its row id (the column "rowid")

    bool hasColumn(std::string_view name) const;
};

// The rows that `fill` writes through a writer of the test support into an empty store, encoded for
// `insertRows`: a harness's seeds. `open(path)` makes the writer of a store at a scratch path, removed
// afterwards; the writer has `connection()` and `close()`.
template <class Open, class Fill>
std::string seedRows(Open&& open, Fill&& fill) {
    const std::filesystem::path path = inputFolder() / "seed.sqlite";
    removeStore(path);
    auto store = open(path);
    fill(store);
    std::string rows = encodedRows(store.connection());
    store.close();
    removeStore(path);
    return rows;
}

// Every table of the store at `path`, by name, read on a read-only connection of its own.
std::map<std::string, StoredTable> storedTables(const std::filesystem::path& path);

// The value of `column` in `row`, or nullptr when the row has no such column.
const db::DatabaseValue* columnValue(const db::Row& row, std::string_view column);

// SQLite's order of two stored values (negative, zero or positive): NULL first, then the numbers (integers
// and reals compared exactly by value), then the texts and last the blobs, both compared bytewise.
int compareStored(const db::DatabaseValue& a, const db::DatabaseValue& b);

}  // namespace nimbret::fuzz
