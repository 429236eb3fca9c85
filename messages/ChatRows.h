#pragma once

// Helpers of the chat database reader's statements and row decoding (internal to the reader).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/database/Row.h"

namespace nimbret::chatrows {

// The value at `index`, or nothing when it is NULL. Columns are read by position: the statements name
// their columns without aliases, and SQLite leaves the names of such columns unspecified.
template <class T>
std::optional<T> optionalAt(const db::Row& row, std::size_t index) {
    if (row.value(index).isNull()) return std::nullopt;
    return row.get<T>(index);
}

// The select expression of an optional column: `qualified` when the probed `columns` hold `column`, else
// `constant` + " AS " + `column`. Only our own literals reach the statement: the probe is asked whether it
// holds a name, its names are never copied into SQL.
inline std::string columnOrConstant(const std::unordered_set<std::string>& columns,
                                    std::string_view qualified, std::string_view column,
                                    std::string_view constant) {
    if (columns.contains(std::string(column))) return std::string(qualified);
    return std::string(constant) + " AS " + std::string(column);
}

}  // namespace nimbret::chatrows
