#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database/DatabaseValue.h"

namespace nimbret::db {

// One result row: its values with the statement's column names. Columns are found by name (ASCII case
// insensitive, as SQLite compares names) or by position.
//
// Typed access fails with a DatabaseError (SQLITE_MISMATCH) when the column is missing, holds NULL where a
// value is required, or holds a value of another storage class. Conversions that lose nothing are allowed:
// an integer reads as a double, and text and blob read as each other's bytes.
//
// Supported types T: std::int64_t, int, bool (integer != 0), double, std::string, Blob.
class Row {
  public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DatabaseValue> values);

    std::size_t size() const { return values_.size(); }
    const std::string& columnName(std::size_t index) const { return (*columns_)[index]; }
    bool hasColumn(std::string_view name) const { return find(name).has_value(); }

    const DatabaseValue& value(std::size_t index) const;
    const DatabaseValue& value(std::string_view column) const;
    bool isNull(std::string_view column) const { return value(column).isNull(); }

    template <class T>
    T get(std::string_view column) const {
        return convert<T>(value(column), column);
    }
    template <class T>
    T get(std::size_t index) const {
        return convert<T>(value(index), columnName(index));
    }
    // Nothing when the column holds NULL.
    template <class T>
    std::optional<T> optional(std::string_view column) const {
        const auto& v = value(column);
        if (v.isNull()) return std::nullopt;
        return convert<T>(v, column);
    }
    template <class T>
    std::optional<T> optional(std::size_t index) const {
        const auto& v = value(index);
        if (v.isNull()) return std::nullopt;
        return convert<T>(v, columnName(index));
    }

    // The values, for a cursor that refills this row in place.
    std::vector<DatabaseValue>& mutableValues() { return values_; }

  private:
    std::optional<std::size_t> find(std::string_view name) const;
    template <class T>
    static T convert(const DatabaseValue& value, std::string_view column);

    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<DatabaseValue> values_;
};

template <>
std::int64_t Row::convert<std::int64_t>(const DatabaseValue&, std::string_view);
template <>
int Row::convert<int>(const DatabaseValue&, std::string_view);
template <>
bool Row::convert<bool>(const DatabaseValue&, std::string_view);
template <>
double Row::convert<double>(const DatabaseValue&, std::string_view);
template <>
std::string Row::convert<std::string>(const DatabaseValue&, std::string_view);
template <>
Blob Row::convert<Blob>(const DatabaseValue&, std::string_view);

}  // namespace nimbret::db
