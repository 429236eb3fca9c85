#include "NimbretCore/records/Locator.h"

#include <charconv>

namespace nimbret {

namespace {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    // One sign at most, followed by digits only ("--1" and "+-1" are not integers).
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

Json Coder<Locator>::encode(const Locator& value) {
    Json object = Json::object();
    switch (value.kind()) {
        case Locator::Case::whole:
            object["whole"] = Json::object();
            break;
        case Locator::Case::chunk:
            object["chunk"] = Json{{"_0", value.number()}};
            break;
        case Locator::Case::page:
            object["page"] = Json{{"_0", value.number()}};
            break;
    }
    return object;
}

Locator Coder<Locator>::decode(const Json& value) {
    requireObject(value);
    int known = 0;
    for (const char* key : {"whole", "chunk", "page"}) known += value.contains(key) ? 1 : 0;
    if (known != 1) throw DecodingError("Invalid number of keys found, expected one.");
    if (value.contains("whole")) {
        try {
            requireObject(value["whole"]);
        } catch (const DecodingError& error) {
            throw error.under("whole");
        }
        return Locator::whole();
    }
    const char* key = value.contains("chunk") ? "chunk" : "page";
    std::int64_t n;
    try {
        n = required<std::int64_t>(value[key], "_0");
    } catch (const DecodingError& error) {
        throw error.under(key);
    }
    return key[0] == 'c' ? Locator::chunk(n) : Locator::page(n);
}

}  // namespace json

}  // namespace nimbret
