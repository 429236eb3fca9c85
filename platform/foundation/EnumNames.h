#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbret {

// A value of an enum and the name it is written as (in JSON, in a database, on the wire).
template <class Enum>
struct EnumName {
    Enum value;
    std::string_view name;
};

// An enum's names, written once: the table that both the name of a value and the value of a name are read
// from. Every table is built at compile time, and one that gives a value two names or a name to two values
// does not compile.
template <class Enum, std::size_t N>
class EnumNames {
  public:
    consteval EnumNames(const EnumName<Enum> (&entries)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (entries[j].value == entries[i].value || entries[j].name == entries[i].name)
                    throw "an enum value or name stands twice in its table";
            }
            entries_[i] = entries[i];
        }
    }

    // The name of `value`; empty for a value the table lacks.
    constexpr std::string_view nameOf(Enum value) const {
        for (const auto& entry : entries_) {
            if (entry.value == value) return entry.name;
        }
        return {};
    }

    // The value named exactly `name` (case-sensitive, nothing trimmed), or nothing.
    constexpr std::optional<Enum> valueNamed(std::string_view name) const {
        for (const auto& entry : entries_) {
            if (entry.name == name) return entry.value;
        }
        return std::nullopt;
    }

    // The table's values in its order.
    constexpr std::array<Enum, N> values() const {
        std::array<Enum, N> values{};
        for (std::size_t i = 0; i < N; ++i) values[i] = entries_[i].value;
        return values;
    }

    constexpr auto begin() const { return entries_.begin(); }
    constexpr auto end() const { return entries_.end(); }

  private:
    std::array<EnumName<Enum>, N> entries_{};
};

}  // namespace nimbret
