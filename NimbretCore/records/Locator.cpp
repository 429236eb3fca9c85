/*
 * Converts locators between the value, a short stored text and a JSON object. Reading the stored
 * text is lenient, so anything malformed becomes the whole item, while reading JSON is strict and
 * throws DecodingError. Both writers go by the same case and number, so a value written in either
 * form reads back equal.
 */
#include "NimbretCore/records/Locator.h"

#include <charconv>

namespace nimbret {

namespace {

// Strips a plus because std::from_chars takes a minus but no plus: "+7" gives 7, "-7" gives -7 and
// "7x" gives nothing.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    // One sign at most, followed by digits only ("--1" and "+-1" are not integers).
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use and reports overflow as an error, so
    // both the error and the end position count.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Locator Locator::fromStorageKey(std::string_view text) {
    if (!text.empty() && (text.front() == 'p' || text.front() == 'c')) {
        if (auto n = decimalInteger(text.substr(1))) return text.front() == 'p' ? page(*n) : chunk(*n);
    }
    return whole();
}

std::string Locator::storageKey() const {
    switch (case_) {
        case Case::whole:
            return "";
        case Case::chunk:
            return "c" + std::to_string(number_);
        case Case::page:
            return "p" + std::to_string(number_);
    }
    return "";
}

namespace json {

namespace {

// The key a locator's JSON object holds its case under.
constexpr EnumNames<Locator::Case, 3> caseKeys{{
    {Locator::Case::whole, "whole"},
    {Locator::Case::chunk, "chunk"},
    {Locator::Case::page, "page"},
}};

}  // namespace

Json Coder<Locator>::encode(const Locator& value) {
    Json object = Json::object();
    object[std::string(caseKeys.nameOf(value.kind()))] =
        value.kind() == Locator::Case::whole ? Json::object() : Json{{"_0", value.number()}};
    return object;
}

Locator Coder<Locator>::decode(const Json& value) {
    requireObject(value);
    int known = 0;
    Locator::Case kind = Locator::Case::whole;
    for (const auto& entry : caseKeys) {
        if (!value.contains(std::string(entry.name))) continue;
        ++known;
        // With several known keys the last match stays here, but the count below rejects that
        // input before kind is used.
        kind = entry.value;
    }
    if (known != 1) throw DecodingError("Invalid number of keys found, expected one.");
    const std::string key(caseKeys.nameOf(kind));
    if (kind == Locator::Case::whole) {
        try {
            // The value under "whole" must be an object too; what it contains is not looked at,
            // and unknown keys beside it pass as well.
            requireObject(value[key]);
        } catch (const DecodingError& error) {
            throw error.under(key);
        }
        return Locator::whole();
    }
    std::int64_t n;
    try {
        n = required<std::int64_t>(value[key], "_0");
    } catch (const DecodingError& error) {
        throw error.under(key);
    }
    return kind == Locator::Case::chunk ? Locator::chunk(n) : Locator::page(n);
}

}  // namespace json

}  // namespace nimbret
