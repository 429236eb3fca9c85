#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace nimbret::db {

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, a 64-bit integer, a double, a UTF-8 text or a blob. Statement arguments and row
// values are both of this type. Arguments are always bound to "?" parameters, never spliced into SQL text.
class DatabaseValue {
  public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    DatabaseValue() = default;  // NULL
    DatabaseValue(std::nullptr_t) {}
    DatabaseValue(std::nullopt_t) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    DatabaseValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
    DatabaseValue(double value) : storage_(value) {}
    DatabaseValue(float value) : storage_(static_cast<double>(value)) {}
    DatabaseValue(std::string value) : storage_(std::move(value)) {}
    DatabaseValue(std::string_view value) : storage_(std::string(value)) {}
    DatabaseValue(const char* value) : storage_(std::string(value)) {}
    DatabaseValue(Blob value) : storage_(std::move(value)) {}
    // NULL when absent, else the value.
    template <class T>
    DatabaseValue(const std::optional<T>& value) {
        if (value) *this = DatabaseValue(*value);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
    const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }

    bool operator==(const DatabaseValue&) const = default;

  private:
    Storage storage_;
};

// The arguments of one statement, bound in order to its parameters.
using Arguments = std::vector<DatabaseValue>;

}  // namespace nimbret::db
