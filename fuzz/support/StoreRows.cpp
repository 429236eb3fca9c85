/*
 * Translates between fuzzer bytes and the rows of a SQLite store in both directions, and reads
 * stores back for comparison. insertRows pulls bytes through InputBytes, picks a table from
 * storeTables and runs one INSERT for each record; encodedRows walks the same table list and emits
 * records in that format, so both must agree on tags, lengths and table order. storedTables
 * returns the rows as written, and compareStored orders their values. InputBytes holds the read
 * position, so the order of its calls decides what each byte means.
 */
#include "fuzz/support/StoreRows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <variant>

#include "platform/database/DatabaseError.h"

namespace nimbret::fuzz {

namespace {

// The most records one input writes, so that an input costs a bounded time.
constexpr std::size_t recordLimit = 256;

// The numeric values are the encoding: readValue matches them against a byte modulo 8, so
// reordering them changes what existing inputs mean.
enum Tag : std::uint8_t { nullTag, smallIntegerTag, integerTag, realTag, textTag, blobTag, bodyTag, timeTag };

std::string sqlName(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Eight kinds for eight remainders, so no byte is an invalid tag: 0x0C gives 12 % 8 = 4, a text.
// Remainder 7 falls to the default case.
db::DatabaseValue readValue(InputBytes& input, const BodyWriter& body) {
    switch (input.byte() % 8) {
        case nullTag:
            return {};
        case smallIntegerTag:
            return static_cast<std::int8_t>(input.byte());
        case integerTag:
            return static_cast<std::int64_t>(input.littleEndian(8));
        case realTag:
            return std::bit_cast<double>(input.littleEndian(8));
        case textTag:
            return input.text(input.length());
        case blobTag: {
            const std::string bytes = input.text(input.length());
            return db::Blob(bytes.begin(), bytes.end());
        }
        case bodyTag:
            return body(input.text(input.length()));
        default: {
            // Sign extension through int16_t lets the two bytes reach both ways from the centre:
            // FE FF is -2 seconds, 05 00 is +5.
            const auto seconds = static_cast<std::int16_t>(input.littleEndian(2));
            return recentNanoseconds + std::int64_t{seconds} * 1'000'000'000;
        }
    }
}

void appendLength(std::string& out, std::size_t length) {
    // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
    // becomes AC 02. The do loop makes length 0 still write one zero byte, which
    // InputBytes::length needs to find an end.
    do {
        const auto low = static_cast<std::uint8_t>(length & 0x7F);
        length >>= 7;
        out.push_back(static_cast<char>(length ? low | 0x80 : low));
    } while (length);
}

void appendLittleEndian(std::string& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void appendValue(std::string& out, const db::DatabaseValue& value) {
    const auto& storage = value.storage();
    if (const auto* integer = std::get_if<std::int64_t>(&storage)) {
        // Positive integers only, so that the difference cannot overflow.
        const std::int64_t fromRecent = *integer > 0 ? *integer - recentNanoseconds : 1;
        // The shortest form is tried first. A value of 0 or below has 1 as its distance, which is
        // no whole number of seconds, so it can only take the small or the eight-byte form.
        if (*integer >= -128 && *integer <= 127) {
            out.push_back(static_cast<char>(smallIntegerTag));
            out.push_back(static_cast<char>(*integer));
        } else if (fromRecent % 1'000'000'000 == 0 &&
                   std::abs(fromRecent / 1'000'000'000) <= std::numeric_limits<std::int16_t>::max()) {
            // recentNanoseconds + 5'000'000'000 ends here as 05 00. A distance of half a second,
            // or of 40,000 seconds, takes the eight-byte form instead, so no time is rounded.
            out.push_back(static_cast<char>(timeTag));
            appendLittleEndian(out, static_cast<std::uint16_t>(fromRecent / 1'000'000'000), 2);
        } else {
            out.push_back(static_cast<char>(integerTag));
            appendLittleEndian(out, static_cast<std::uint64_t>(*integer), 8);
        }
    } else if (const auto* real = std::get_if<double>(&storage)) {
        out.push_back(static_cast<char>(realTag));
        appendLittleEndian(out, std::bit_cast<std::uint64_t>(*real), 8);
    } else if (const auto* text = std::get_if<std::string>(&storage)) {
        out.push_back(static_cast<char>(textTag));
        appendLength(out, text->size());
        out += *text;
    } else if (const auto* blob = std::get_if<db::Blob>(&storage)) {
        out.push_back(static_cast<char>(blobTag));
        appendLength(out, blob->size());
        out.append(blob->begin(), blob->end());
    } else {
        out.push_back(static_cast<char>(nullTag));
    }
}

// memcmp compares unsigned bytes and does not stop at a zero byte. When the shared prefix is equal
// the shorter one sorts first, so "ab" comes before "abc". With no common length memcmp is
// skipped, because an empty view may hold a null pointer.
int compareBytes(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    if (const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common); order != 0) return order;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// An integer against a real, exactly (a double cannot hold every integer).
int compareNumbers(std::int64_t integer, double real) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // Reals outside the int64 range are settled here, because the cast below is undefined for
    // them; -2^63 itself still fits, 2^63 does not.
    if (real < -limit) return 1;
    if (real >= limit) return -1;
    // The whole parts decide first, as integers, and the fraction only breaks a tie: 5 against 5.5
    // gives -1, -5 against -5.5 gives 1. Converting the integer to a double instead would make
    // 9007199254740993 equal to 9007199254740992.0.
    const double whole = std::trunc(real);
    const auto truncated = static_cast<std::int64_t>(whole);
    if (integer != truncated) return integer < truncated ? -1 : 1;
    const double fraction = real - whole;
    return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

// Relies on the order of the alternatives in the storage variant. Integers and reals share rank 1
// so that compareStored weighs them by value rather than by type.
int storageRank(const db::DatabaseValue& value) {
    switch (value.storage().index()) {
        case 0:
            return 0;
        case 1:
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

std::uint64_t InputBytes::littleEndian(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count && i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
}

std::size_t InputBytes::length() {
    std::uint64_t value = 0;
    // Reads at most four bytes of seven bits each; the fourth ends the length even if its high bit
    // is set. The result is then cut to the bytes left, so a huge claimed length cannot cause a
    // huge allocation.
    for (int shift = 0; shift < 28; shift += 7) {
        const std::uint8_t next = byte();
        value |= std::uint64_t{next & 0x7Fu} << shift;
        if ((next & 0x80) == 0) break;
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(value, bytes_.size() - std::min(position_, bytes_.size())));
}

std::string InputBytes::text(std::size_t count) {
    count = std::min(count, bytes_.size() - std::min(position_, bytes_.size()));
    std::string text(reinterpret_cast<const char*>(bytes_.data()) + position_, count);
    position_ += count;
    return text;
}

std::vector<StoreTable> storeTables(db::Connection& connection) {
    std::vector<StoreTable> tables;
    for (const auto& row : connection.fetchAll("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                               "NOT LIKE 'sqlite%' ORDER BY rowid")) {
        StoreTable table{row.get<std::string>(0), {}};
        for (const auto& column : connection.fetchAll("SELECT name FROM pragma_table_info(?)", {table.name}))
            table.columns.push_back(column.get<std::string>(0));
        tables.push_back(std::move(table));
    }
    return tables;
}

void removeStore(const std::filesystem::path& path) {
    // A journal or log left behind could be applied by SQLite to a new store at the same path.
    // Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
}

void insertRows(db::Connection& connection, InputBytes& input, const BodyWriter& body) {
    const std::vector<StoreTable> tables = storeTables(connection);
    if (tables.empty()) return;
    // One transaction for all rows: a refused row ends its own statement only.
    connection.execute("BEGIN");
    for (std::size_t records = 0; !input.atEnd() && records < recordLimit; ++records) {
        const StoreTable& table = tables[input.byte() % tables.size()];
        std::map<std::size_t, db::DatabaseValue> assigned;
        const std::size_t count = input.byte();
        for (std::size_t i = 0; i < count && !input.atEnd(); ++i) {
            // Read before the value, in a statement of its own, which fixes the byte order. The
            // maximum avoids a modulo by zero for a table without columns; the column 0 it then
            // yields is dropped below.
            const std::size_t column = input.byte() % std::max<std::size_t>(table.columns.size(), 1);
            assigned.insert_or_assign(column, readValue(input, body));
        }
        std::string names;
        std::string marks;
        db::Arguments arguments;
        for (auto& [column, value] : assigned) {
            if (column >= table.columns.size()) continue;
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += sqlName(table.columns[column]);
            marks += "?";
            arguments.push_back(std::move(value));
        }
        const std::string sql =
            names.empty() ? "INSERT INTO " + sqlName(table.name) + " DEFAULT VALUES"
                          : "INSERT INTO " + sqlName(table.name) + " (" + names + ") VALUES (" + marks + ")";
        try {
            connection.execute(sql, arguments);
        } catch (const db::DatabaseError&) {
            // The schema refuses the row, as the store's own writer would.
        }
    }
    connection.execute("COMMIT");
}

std::string encodedRows(db::Connection& connection) {
    const std::vector<StoreTable> tables = storeTables(connection);
    std::string out;
    for (std::size_t index = 0; index < tables.size(); ++index) {
        const StoreTable& table = tables[index];
        // Column indexes 0 to 255 fit the column byte, so 256 columns are allowed here, while a
        // count of 256 values would not fit its byte and is refused below.
        if (table.columns.size() > 256)
            throw std::logic_error("a table with more columns than a byte counts");
        for (const auto& row :
             connection.fetchAll("SELECT * FROM " + sqlName(table.name) + " ORDER BY rowid")) {
            // Collected apart because the count precedes the assignments in a record and is known
            // only after the whole row.
            std::string assignments;
            std::size_t count = 0;
            for (std::size_t column = 0; column < row.size(); ++column) {
                if (row.value(column).isNull()) continue;
                assignments.push_back(static_cast<char>(column));
                appendValue(assignments, row.value(column));
                ++count;
            }
            if (count > 255) throw std::logic_error("a row with more values than a byte counts");
            out.push_back(static_cast<char>(index));
            out.push_back(static_cast<char>(count));
            out += assignments;
        }
    }
    return out;
}

void checkReads(const std::function<void()>& checks) {
    try {
        checks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "broken promise: a read threw %s (%s), not the database's error\n",
                     typeid(error).name(), error.what());
        std::abort();
    }
}

bool StoredTable::hasColumn(std::string_view name) const {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

std::map<std::string, StoredTable> storedTables(const std::filesystem::path& path) {
    db::DatabaseConfiguration configuration;
    configuration.foreignKeysEnabled = false;
    db::Connection connection(path.string(), db::Connection::Mode::readOnly, configuration);
    std::map<std::string, StoredTable> stored;
    for (StoreTable& table : storeTables(connection)) {
        auto rows = connection.fetchAll("SELECT rowid, * FROM " + sqlName(table.name) + " ORDER BY rowid");
        stored[table.name] = {std::move(table.columns), std::move(rows)};
    }
    return stored;
}

const db::DatabaseValue* columnValue(const db::Row& row, std::string_view column) {
    return row.hasColumn(column) ? &row.value(column) : nullptr;
}

int compareStored(const db::DatabaseValue& a, const db::DatabaseValue& b) {
    const int rankA = storageRank(a);
    const int rankB = storageRank(b);
    if (rankA != rankB) return rankA < rankB ? -1 : 1;
    const auto& x = a.storage();
    const auto& y = b.storage();
    switch (rankA) {
        case 0:
            return 0;
        case 1: {
            const auto* integerA = std::get_if<std::int64_t>(&x);
            const auto* integerB = std::get_if<std::int64_t>(&y);
            if (integerA && integerB) return *integerA < *integerB ? -1 : *integerA > *integerB ? 1 : 0;
            if (integerA) return compareNumbers(*integerA, std::get<double>(y));
            // The arguments are swapped, so the sign is too: 5.5 against 5 computes
            // compareNumbers(5, 5.5) = -1 and returns 1.
            if (integerB) return -compareNumbers(*integerB, std::get<double>(x));
            const double realA = std::get<double>(x);
            const double realB = std::get<double>(y);
            return realA < realB ? -1 : realA > realB ? 1 : 0;
        }
        case 2:
            return compareBytes(std::get<std::string>(x), std::get<std::string>(y));
        default: {
            const auto& blobA = std::get<db::Blob>(x);
            const auto& blobB = std::get<db::Blob>(y);
            return compareBytes({reinterpret_cast<const char*>(blobA.data()), blobA.size()},
                                {reinterpret_cast<const char*>(blobB.data()), blobB.size()});
        }
    }
}

}  // namespace nimbret::fuzz
