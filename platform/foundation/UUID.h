#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret {

// A 128-bit universally unique identifier. Its text form is the canonical 8-4-4-4-12 upper-case hexadecimal
// form; parsing accepts either case.
class UUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A random (version 4) identifier.
    UUID();
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // The identifier for a canonical text, or nothing when the text is not one.
    static std::optional<UUID> parse(std::string_view text);

    std::string string() const;
    const Bytes& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

  private:
    Bytes bytes_{};
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::UUID> {
    std::size_t operator()(const nimbret::UUID& id) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
    }
};
