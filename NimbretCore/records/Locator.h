#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace nimbret {

// Where a unit lies in its item: the whole item, text chunk number n, or page number n.
class Locator {
  public:
    enum class Case { whole, chunk, page };

    static Locator whole() { return Locator(Case::whole, 0); }
    static Locator chunk(std::int64_t n) { return Locator(Case::chunk, n); }
    static Locator page(std::int64_t n) { return Locator(Case::page, n); }

    // Parses a stored text: "p" or "c" followed by a decimal integer (optional sign, ASCII digits, fitting in
    // 64 bits) gives a page or chunk; every other text, the empty one included, gives whole. Never fails.
    static Locator fromStorageKey(std::string_view text);

    Case kind() const { return case_; }
    // The number of a chunk or page locator (0 for whole).
    std::int64_t number() const { return number_; }
    // n for a page locator, nothing for the other cases.
    std::optional<std::int64_t> pageNumber() const {
        return case_ == Case::page ? std::optional(number_) : std::nullopt;
    }
    // The stored text: "c" + n, "p" + n, or the empty text for whole.
    std::string storageKey() const;

    bool operator==(const Locator&) const = default;

  private:
    Locator(Case c, std::int64_t n) : case_(c), number_(n) {}
    Case case_;
    std::int64_t number_;
};

namespace json {
// {"whole":{}}, {"chunk":{"_0":n}} or {"page":{"_0":n}}; decoding needs exactly one known key.
template <>
struct Coder<Locator> {
    static Json encode(const Locator& value);
    static Locator decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::Locator> {
    std::size_t operator()(const nimbret::Locator& locator) const noexcept {
        return std::hash<std::int64_t>{}(locator.number()) * 3 + static_cast<std::size_t>(locator.kind());
    }
};
