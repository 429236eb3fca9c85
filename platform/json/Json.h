#pragma once

// The JSON coding conventions every record of the system follows, on nlohmann_json:
// - object keys are member names, written in declaration order (ordered_json);
// - a required key that is missing, or a value of the wrong type, fails decoding with a DecodingError that
//   names the key path; an absent optional member is left out on encoding and may be missing or null on
//   decoding;
// - a non-finite number fails encoding with an EncodingError;
// - dates are seconds since 2001-01-01 as numbers, UUIDs upper-case canonical strings, URLs absolute strings;
// - doubles are written in their shortest round-trip form.
//
// A record T takes part by specialising `Coder<T>` with `static Json encode(const T&)` and
// `static T decode(const Json&)`; a record of plain members implements both on one field table
// (platform/json/Fields.h).

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Date.h"
#include "platform/foundation/EnumNames.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UUID.h"

namespace nimbret::json {

using Json = nlohmann::ordered_json;

// Decoding failed. `what()` is the decoder's description: the reason and, when known, the key path.
class DecodingError : public std::runtime_error {
  public:
    explicit DecodingError(const std::string& reason, std::string path = "");
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }
    // The same failure seen from one level up, under `key` (an object key or "[index]").
    DecodingError under(std::string_view key) const;

  private:
    std::string reason_;
    std::string path_;
};

// Encoding failed (a non-finite number).
class EncodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

template <class T, class Enable = void>
struct Coder;

// The JSON type name used in decoder descriptions ("a string", "a number", ...).
std::string describe(const Json& value);
[[noreturn]] void typeMismatch(std::string_view expected, const Json& found);

template <class T>
Json encode(const T& value) {
    return Coder<T>::encode(value);
}

template <class T>
T decode(const Json& value) {
    return Coder<T>::decode(value);
}

// Requires `value` to be an object; fails with a type mismatch otherwise.
void requireObject(const Json& value);

// The required member `key` of `object`, decoded as T.
template <class T>
T required(const Json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end()) {
        throw DecodingError("No value associated with key \"" + std::string(key) + "\".").under(key);
    }
    try {
        return Coder<T>::decode(*it);
    } catch (const DecodingError& error) {
        throw error.under(key);
    }
}

// The optional member `key` of `object`: nothing when it is missing or null.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return Coder<T>::decode(*it);
    } catch (const DecodingError& error) {
        throw error.under(key);
    }
}

// Writes `value` under `key`.
template <class T>
void put(Json& object, std::string_view key, const T& value) {
    object[std::string(key)] = Coder<T>::encode(value);
}

// Writes `value` under `key` when present; leaves the key out when absent.
template <class T>
void put(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = Coder<T>::encode(*value);
}

// Arrays and objects nested deeper than this are refused, so that no copy or dump of a parsed value, each of
// which recurses once per level, can exhaust the stack. Every record of the system is far shallower.
constexpr int maximumDepth = 512;

// Parses `text` and decodes it as T. Malformed text is a DecodingError too (with the byte offset, from 0,
// where the parser stopped when it tells one), and so are a number beyond a double's range and containers
// nested deeper than maximumDepth (at the offset of the first bracket too deep, before anything is parsed).
Json parse(std::string_view text);
template <class T>
T decodeText(std::string_view text) {
    return Coder<T>::decode(parse(text));
}

// Serialises compactly, keys in declaration order, doubles in shortest round-trip form.
std::string dump(const Json& value);
template <class T>
std::string encodeText(const T& value) {
    return dump(Coder<T>::encode(value));
}

// ---- Coders of the foundation types ----

template <>
struct Coder<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const Json& value) {
        if (!value.is_boolean()) typeMismatch("Bool", value);
        return value.get<bool>();
    }
};

template <class T>
struct Coder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Json encode(T value) { return value; }
    static T decode(const Json& value) {
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
        } else if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            if (std::is_signed_v<T>
                    ? (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                       v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    : (v >= 0 && static_cast<std::uint64_t>(v) <=
                                     static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return static_cast<T>(v);
        } else if (value.is_number_float()) {
            // A whole number written with a fraction part or an exponent (1e3, 2.0) still decodes.
            double d = value.get<double>();
            if (std::isfinite(d) && std::trunc(d) == d &&
                d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                d < static_cast<double>(std::numeric_limits<T>::max()))
                return static_cast<T>(d);
        } else {
            typeMismatch("an integer", value);
        }
        throw DecodingError("Number " + value.dump() + " does not fit in the expected integer type.");
    }
};

template <>
struct Coder<double> {
    static Json encode(double value) {
        if (!std::isfinite(value)) {
            throw EncodingError("Unable to encode " + std::string(std::isnan(value) ? "nan" : "inf") +
                                " directly in JSON.");
        }
        return value;
    }
    static double decode(const Json& value) {
        if (!value.is_number()) typeMismatch("a number", value);
        return value.get<double>();
    }
};

template <>
struct Coder<float> {
    static Json encode(float value) { return Coder<double>::encode(value); }
    static float decode(const Json& value) { return static_cast<float>(Coder<double>::decode(value)); }
};

template <>
struct Coder<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const Json& value) {
        if (!value.is_string()) typeMismatch("a string", value);
        return value.get<std::string>();
    }
};

template <>
struct Coder<Date> {
    static Json encode(Date value) { return Coder<double>::encode(value.timeIntervalSinceReferenceDate()); }
    static Date decode(const Json& value) { return Date::sinceReferenceDate(Coder<double>::decode(value)); }
};

template <>
struct Coder<UUID> {
    static Json encode(const UUID& value) { return value.string(); }
    static UUID decode(const Json& value);
};

template <>
struct Coder<URL> {
    static Json encode(const URL& value) { return value.absoluteString(); }
    static URL decode(const Json& value);
};

// The enum value whose name in `names` is the text `value`; any other text fails as "Cannot initialize
// `type` from invalid value ...". For the coders of the enums that travel as their names.
template <class Enum, std::size_t N>
Enum decodeName(const Json& value, const EnumNames<Enum, N>& names, std::string_view type) {
    const std::string text = Coder<std::string>::decode(value);
    if (auto decoded = names.valueNamed(text)) return *decoded;
    throw DecodingError("Cannot initialize " + std::string(type) + " from invalid value " + text);
}

template <class T>
struct Coder<std::vector<T>> {
    static Json encode(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(Coder<T>::encode(value));
        return array;
    }
    static std::vector<T> decode(const Json& value) {
        if (!value.is_array()) typeMismatch("an array", value);
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            try {
                out.push_back(Coder<T>::decode(value[i]));
            } catch (const DecodingError& error) {
                throw error.under("[" + std::to_string(i) + "]");
            }
        }
        return out;
    }
};

// Arrays in the set's order; a repeated element decodes once.
template <class T>
struct Coder<std::set<T>> {
    static Json encode(const std::set<T>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(Coder<T>::encode(value));
        return array;
    }
    static std::set<T> decode(const Json& value) {
        const auto elements = Coder<std::vector<T>>::decode(value);
        return std::set<T>(elements.begin(), elements.end());
    }
};

// Objects with text keys, keys in the map's order.
template <class T>
struct Coder<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values) {
        Json object = Json::object();
        for (const auto& [key, value] : values) object[key] = Coder<T>::encode(value);
        return object;
    }
    static std::map<std::string, T> decode(const Json& value) {
        requireObject(value);
        std::map<std::string, T> out;
        for (const auto& [key, member] : value.items()) {
            try {
                out.emplace(key, Coder<T>::decode(member));
            } catch (const DecodingError& error) {
                throw error.under(key);
            }
        }
        return out;
    }
};

}  // namespace nimbret::json
