#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbret {

// Finds the texts of added tokens (special tokens and the like) in a text: a byte trie over the token texts,
// walked from each start position. Immutable once built; `find` is safe from any number of threads at once.
class AddedTokenMatcher {
  public:
    // A match of pattern `value` over the bytes [start, end) of the searched text.
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
        std::size_t value = 0;
    };

    AddedTokenMatcher();

    // Adds `text` with the caller's `value`. An empty text is ignored (it would match everywhere); adding a
    // text again keeps the first value.
    void add(std::string_view text, std::size_t value);

    bool empty() const { return nodes_.size() == 1; }

    // The leftmost match that starts at or after `from`; among the patterns starting there, the longest.
    // Costs O(n × length of the longest pattern) at worst.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

  private:
    static constexpr std::uint32_t kNoNode = 0;  // the root is never a child
    static constexpr std::size_t kNoValue = static_cast<std::size_t>(-1);

    struct Node {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
        std::size_t value = kNoValue;
    };

    std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;

    std::vector<Node> nodes_;
    // The children of the root by first byte, so most start positions are rejected with one load.
    std::array<std::uint32_t, 256> first_{};
};

}  // namespace nimbret
