#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbret {

// A minimal JSON value as the fast tokenizer reads "tokenizer.json": strings stay raw UTF-8 bytes (not
// validated), numbers are signed 64-bit integers, object members keep file order and duplicate keys.
class RawJSON {
  public:
    struct Null {};
    using Array = std::vector<RawJSON>;
    using Member = std::pair<std::string, RawJSON>;
    using Object = std::vector<Member>;

    // The reader stopped at byte `offset` (from 0) of the document. Carries nothing beyond the offset.
    class SyntaxError : public std::runtime_error {
      public:
        explicit SyntaxError(std::int64_t offset);
        std::int64_t offset() const { return offset_; }

      private:
        std::int64_t offset_;
    };

    // Containers nested deeper than this are refused (a syntax error at the opening bracket), so that reading
    // and destroying a value never exhausts the stack.
    static constexpr int kMaximumDepth = 512;

    // Reads one document: a value followed only by whitespace. Lenient where the tokenizer file format lets
    // it be: only the first letter of null/true/false is looked at; a number is the longest run of 0-9 + - .
    // E e, and a run that is not a decimal 64-bit integer (a fraction, an exponent, an overflow, an empty
    // run) reads as 0. Throws SyntaxError for anything else that is malformed; never reads past the end of
    // `bytes`.
    static RawJSON parse(std::string_view bytes);

    RawJSON() = default;
    template <class T>
    explicit RawJSON(T value) : value_(std::move(value)) {}

    bool isNull() const { return std::holds_alternative<Null>(value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const std::int64_t* number() const { return std::get_if<std::int64_t>(&value_); }
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Object* object() const { return std::get_if<Object>(&value_); }

    // The value of the first member whose key bytes equal `key`; nullptr when this is not an object or no
    // member matches (the member counts as absent).
    const RawJSON* member(std::string_view key) const;

  private:
    std::variant<Null, bool, std::int64_t, std::string, Array, Object> value_;
};

}  // namespace nimbret
