/*
 * Stores patterns as paths of nodes linked by index, the root's children in a 256-entry table and
 * other children in lists searched linearly; adding extends a path through the same child lookup
 * that searching follows.
 */
#include "EmbeddingGemma2/tokenizer/AddedTokenMatcher.h"

namespace nimbret {

AddedTokenMatcher::AddedTokenMatcher() : nodes_(1) {}

std::uint32_t AddedTokenMatcher::child(std::uint32_t node, std::uint8_t byte) const {
    if (node == 0) return first_[byte];
    for (const auto& [b, next] : nodes_[node].children) {
        if (b == byte) return next;
    }
    return kNoNode;
}

void AddedTokenMatcher::add(std::string_view text, std::size_t value) {
    if (text.empty()) return;
    std::uint32_t node = 0;
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        std::uint32_t next = child(node, byte);
        if (next == kNoNode) {
            next = static_cast<std::uint32_t>(nodes_.size());
            // Growing the vector can move the nodes, so the walk holds indices and looks the
            // parent up again afterwards.
            nodes_.emplace_back();
            if (node == 0) {
                first_[byte] = next;
            } else {
                nodes_[node].children.emplace_back(byte, next);
            }
        }
        node = next;
    }
    if (nodes_[node].value == kNoValue) nodes_[node].value = value;
}

std::optional<AddedTokenMatcher::Match> AddedTokenMatcher::find(std::string_view text,
                                                                std::size_t from) const {
    for (std::size_t start = from; start < text.size(); ++start) {
        std::uint32_t node = first_[static_cast<std::uint8_t>(text[start])];
        std::optional<Match> longest;
        for (std::size_t i = start + 1; node != kNoNode; ++i) {
            // Here i is one past the last byte matched. With patterns "ab" and "abcd" on "abcx",
            // [0, 2) is recorded, the walk fails at x, and "ab" is returned. Testing the value
            // before the end of the text lets a pattern match on the last byte.
            if (nodes_[node].value != kNoValue) longest = Match{start, i, nodes_[node].value};
            if (i == text.size()) break;
            node = child(node, static_cast<std::uint8_t>(text[i]));
        }
        if (longest) return longest;
    }
    return std::nullopt;
}

}  // namespace nimbret
