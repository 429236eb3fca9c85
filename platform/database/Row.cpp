/*
 * Finds a column by position or name and turns its value into the requested C++ type. A name goes
 * through find, a linear search, to value and then to a convert specialisation, which accepts only
 * the storage classes it tests for. The int and bool conversions build on the 64-bit one and so
 * share its refusal of NULL and other types.
 */
#include "platform/database/Row.h"

#include <sqlite3.h>

#include <limits>

#include "platform/database/DatabaseError.h"

namespace nimbret::db {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z alone, whatever the locale: 'I' is 73 and becomes 105, 'i'. Bytes of
        // non-ASCII letters must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Marked noreturn because conversions end with a call to it and have no return statement after it.
[[noreturn]] void mismatch(std::string_view column, std::string_view expected, const DatabaseValue& found) {
    // Looked up by the variant's index, so the order must stay that of DatabaseValue::Storage:
    // index 3 is std::string, "a text".
    static constexpr const char* names[] = {"NULL", "an integer", "a real", "a text", "a blob"};
    throw DatabaseError(SQLITE_MISMATCH, "column \"" + std::string(column) + "\" holds " +
                                             names[found.storage().index()] + ", expected " +
                                             std::string(expected));
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DatabaseValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

std::optional<std::size_t> Row::find(std::string_view name) const {
    // A default-constructed row has no column list and answers as a row without columns.
    if (!columns_) return std::nullopt;
    // Bounded by both sizes, so a returned index is valid in values_, which value(column) relies
    // on. When two columns share a name, the first one is found.
    for (std::size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
        if (sameName((*columns_)[i], name)) return i;
    }
    return std::nullopt;
}

const DatabaseValue& Row::value(std::size_t index) const {
    if (index >= values_.size()) {
        throw DatabaseError(SQLITE_RANGE, "no column at index " + std::to_string(index));
    }
    return values_[index];
}

const DatabaseValue& Row::value(std::string_view column) const {
    auto index = find(column);
    if (!index) throw DatabaseError(SQLITE_MISMATCH, "no column named \"" + std::string(column) + "\"");
    return values_[*index];
}

template <>
std::int64_t Row::convert<std::int64_t>(const DatabaseValue& value, std::string_view column) {
    if (auto v = std::get_if<std::int64_t>(&value.storage())) return *v;
    mismatch(column, "an integer", value);
}

template <>
int Row::convert<int>(const DatabaseValue& value, std::string_view column) {
    auto v = convert<std::int64_t>(value, column);
    // Compared as a 64-bit number before narrowing, so 2147483648 is refused instead of turning
    // into another number.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        throw DatabaseError(SQLITE_MISMATCH, "column \"" + std::string(column) + "\" holds " +
                                                 std::to_string(v) + ", which does not fit in an int");
    }
    return static_cast<int>(v);
}

template <>
bool Row::convert<bool>(const DatabaseValue& value, std::string_view column) {
    // Any nonzero integer is true, 2 and -1 included.
    return convert<std::int64_t>(value, column) != 0;
}

template <>
double Row::convert<double>(const DatabaseValue& value, std::string_view column) {
    if (auto v = std::get_if<double>(&value.storage())) return *v;
    if (auto v = std::get_if<std::int64_t>(&value.storage())) return static_cast<double>(*v);
    mismatch(column, "a real", value);
}

template <>
std::string Row::convert<std::string>(const DatabaseValue& value, std::string_view column) {
    if (auto v = std::get_if<std::string>(&value.storage())) return *v;
    // The bytes are copied as they stand, zero bytes included, with no check that they form valid
    // UTF-8.
    if (auto v = std::get_if<Blob>(&value.storage())) return std::string(v->begin(), v->end());
    mismatch(column, "a text", value);
}

template <>
Blob Row::convert<Blob>(const DatabaseValue& value, std::string_view column) {
    if (auto v = std::get_if<Blob>(&value.storage())) return *v;
    if (auto v = std::get_if<std::string>(&value.storage())) return Blob(v->begin(), v->end());
    mismatch(column, "a blob", value);
}

}  // namespace nimbret::db
