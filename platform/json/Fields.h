#pragma once

// A record's field table: each JSON key written once, beside the member it stands for, and walked both by the
// encoder and by the decoder, so that the two cannot drift apart.
//
//     constexpr auto unitFields = std::tuple{
//         json::field("id", &Unit::id), json::field("text", &Unit::text),
//         json::defaulted("recallIntent", &Unit::recallIntent)};
//     Json Coder<Unit>::encode(const Unit& value) { return encodeFields(value, unitFields); }
//     Unit Coder<Unit>::decode(const Json& value) { return decodeFields<Unit>(value, unitFields); }
//
// Keys are written and read in table order. A member of type std::optional<T> is left out when absent and may
// be missing or null; any other `field` is required; a `defaulted` field is always written and keeps the
// record's default value when it is missing or null.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json/Json.h"

namespace nimbret::json {

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    bool defaulted = false;
};

// A required field, or an optional one when the member is a std::optional.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member, false};
}

// A field that the decoder may find missing or null, keeping the member's default then.
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
    return {key, member, true};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record, class Member>
void decodeField(const Json& object, const Field<Record, Member>& field, Record& record) {
    if constexpr (IsOptional<Member>::value) {
        record.*(field.member) = optional<typename Member::value_type>(object, field.key);
    } else {
        if (!field.defaulted) {
            record.*(field.member) = required<Member>(object, field.key);
        } else if (auto value = optional<Member>(object, field.key)) {
            record.*(field.member) = std::move(*value);
        }
    }
}

}  // namespace detail

// The object of `record`'s fields, in table order.
template <class Record, class... Fields>
Json encodeFields(const Record& record, const std::tuple<Fields...>& fields) {
    Json object = Json::object();
    std::apply([&](const auto&... each) { (put(object, each.key, record.*(each.member)), ...); }, fields);
    return object;
}

// The record of `object`'s fields, read in table order into `record` (by default value-initialised, for a
// record that has no default); the first field that fails is the decoder's error.
template <class Record, class... Fields>
Record decodeFields(const Json& object, const std::tuple<Fields...>& fields, Record record = Record{}) {
    requireObject(object);
    std::apply([&](const auto&... each) { (detail::decodeField(object, each, record), ...); }, fields);
    return record;
}

// Whether one of `fields` has the key `key`.
template <class... Fields>
bool hasField(const std::tuple<Fields...>& fields, std::string_view key) {
    return std::apply([&](const auto&... each) { return ((each.key == key) || ...); }, fields);
}

}  // namespace nimbret::json
