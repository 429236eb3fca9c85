#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EmbeddingGemma2/tokenizer/IntegerMap.h"

namespace nimbret {

// A vocabulary or merge list that a byte-pair model cannot be built from. `what()` is the reason alone,
// naming the entry or the merge at fault; each tokenizer reports it as its own load error.
class BPEVocabularyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The byte-pair-encoding core shared by the fast tokenizer and the general tokenizer: the ids of one-scalar
// tokens, the 256 byte tokens "<0x00>"..."<0xFF>" and the ranked merge table, and the merging of a symbol
// sequence. Immutable once built; every method is safe to call from any number of threads at once.
class BPEModel {
  public:
    static constexpr std::int32_t kNoToken = -1;

    // A merge of a pair of tokens: its position in the file's merge list (0 first, lower merges first) and
    // the id of the merged token.
    struct Merge {
        std::int32_t rank = 0;
        std::int32_t id = 0;
        bool operator==(const Merge&) const = default;
    };

    class Builder;

    // The id of the vocabulary token whose text is exactly `scalar`, or kNoToken.
    std::int32_t scalarID(char32_t scalar) const;

    // The id of the byte token for `byte`, or kNoToken when the vocabulary lacks it.
    std::int32_t byteID(std::uint8_t byte) const { return byteIDs_[byte]; }

    // The merge of the pair (left, right), or nullptr when there is none.
    const Merge* merge(std::int32_t left, std::int32_t right) const {
        return merges_.find(pairKey(left, right));
    }

    std::size_t mergeCount() const { return mergedIDs_.size(); }

    // The text of the byte token for `byte`: "<0x" and two uppercase hexadecimal digits and ">" ("<0x0A>").
    static std::string byteTokenText(std::uint8_t byte);

    // Merges `symbols` in place: repeatedly the adjacent pair with the lowest merge rank (the leftmost among
    // equal ranks) becomes its merged token, until no adjacent pair has a merge. Runs in O(n log n) with a
    // heap whose stale candidates are dropped when popped. Requires fewer than 2^32 symbols.
    void applyMerges(std::vector<std::int32_t>& symbols) const;

    // Whether both have the same tokens, byte tokens and merges.
    bool operator==(const BPEModel&) const = default;

  private:
    static std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }

    IntegerMap<std::int32_t> scalarIDs_;
    std::array<std::int32_t, 256> byteIDs_{};
    IntegerMap<Merge> merges_;
    // The merged id of each line of the merge list, by rank; a later line that reuses a pair keeps its own
    // entry here, so a heap candidate of the earlier line is recognised as stale.
    std::vector<std::int32_t> mergedIDs_;
};

// Collects a vocabulary and then its merges, in file order, and makes the model. The full text-to-id map
// lives only here, during loading.
class BPEModel::Builder {
  public:
    // Prepares for `tokens` vocabulary entries and `merges` merges (a hint; more may be added).
    void reserve(std::size_t tokens, std::size_t merges);

    // Records the token `text` with `id`; a later duplicate text replaces the earlier id, and a later
    // one-scalar token replaces an earlier one for the same scalar (texts are decoded as UTF-8 with
    // ill-formed sequences read as U+FFFD). Throws BPEVocabularyError when the id is negative or does not
    // fit 32 bits.
    void addToken(std::string_view text, std::int64_t id);

    // The id of the token `text`, if it was added.
    std::optional<std::int32_t> tokenID(std::string_view text) const;

    // Appends the merge of `left` and `right` as the next rank (`index`, the line's position in the list, is
    // only used in the error). A later merge of the same pair replaces the earlier one. Throws
    // BPEVocabularyError (naming the merge by `index`) when left, right or their concatenation is not a
    // token, or when the list is too long for 32-bit ranks.
    // Requires every token to be added first.
    void addMerge(std::string_view left, std::string_view right, std::size_t index);

    // Splits a merge line "left right" at its first space (right may hold more spaces); false without a
    // space.
    static bool splitMergeLine(std::string_view line, std::string_view& left, std::string_view& right);

    // The model; the builder is left empty.
    BPEModel build();

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> tokens_;
    std::vector<std::pair<std::uint64_t, std::int32_t>> scalars_;
    std::vector<std::pair<std::uint64_t, Merge>> merges_;
    std::vector<std::int32_t> mergedIDs_;
    std::string joined_;
};

}  // namespace nimbret
