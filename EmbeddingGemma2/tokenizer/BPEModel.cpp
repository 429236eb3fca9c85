/*
 * Turns a vocabulary and merge list into integer tables and reduces symbol sequences with them.
 * The builder resolves texts to ids while loading, so its tokens must precede its merges, and
 * build() hands over maps keyed by scalar and by id pair. Merging then works on ids alone: a heap
 * proposes the next pair, and the merge table confirms it before it is applied.
 */
#include "EmbeddingGemma2/tokenizer/BPEModel.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "platform/text/UTF8.h"

namespace nimbret {

std::int32_t BPEModel::scalarID(char32_t scalar) const {
    const std::int32_t* id = scalarIDs_.find(scalar);
    return id ? *id : kNoToken;
}

void BPEModel::applyMerges(std::vector<std::int32_t>& symbols) const {
    const std::size_t count = symbols.size();
    if (count < 2) return;
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // These arrays link the surviving symbols. Slots stay where they are until the final
    // compaction, so positions stored in the heap remain meaningful while neighbours disappear.
    std::vector<std::uint32_t> previous(count), next(count);
    std::vector<bool> removed(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        previous[i] = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
        next[i] = i + 1 == count ? kNone : static_cast<std::uint32_t>(i + 1);
    }

    // Candidates are rank × 2^32 + left position, so the smallest key is the lowest rank, leftmost first.
    std::vector<std::uint64_t> heap;
    const auto push = [&](std::int32_t rank, std::uint32_t position) {
        // Rank 5 at position 3 gives 5 × 2^32 + 3 = 21474836483, which sorts after any candidate
        // of rank 4 and before position 4 of rank 5.
        heap.push_back((static_cast<std::uint64_t>(rank) << 32) | position);
        std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    };
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (const Merge* m = merge(symbols[i], symbols[i + 1])) {
            // The initial candidates are appended unordered and heapified once below, which takes
            // linear time instead of a logarithmic step per push.
            heap.push_back((static_cast<std::uint64_t>(m->rank) << 32) | i);
        }
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>{});

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
        const std::uint64_t key = heap.back();
        heap.pop_back();
        const auto rank = static_cast<std::size_t>(key >> 32);
        const auto p = static_cast<std::uint32_t>(key);
        // The symbol at p was absorbed by its left neighbour, so its old candidate has no pair
        // left.
        if (removed[p]) continue;
        const std::uint32_t q = next[p];
        if (q == kNone) continue;
        const Merge* m = merge(symbols[p], symbols[q]);
        // The pair changed since this candidate was pushed, or a later line took the pair over.
        if (!m || m->id != mergedIDs_[rank]) continue;

        // The merged token takes the left slot and q is unlinked in both directions. With a b c
        // and merges (a, b) at rank 0 and (b, c) at rank 1, position 0 becomes ab and position 1
        // is removed, so the rank 1 candidate is dropped when popped.
        symbols[p] = m->id;
        removed[q] = true;
        next[p] = next[q];
        if (next[q] != kNone) previous[next[q]] = p;

        // Only the pairs on either side of p are new, so only these two need candidates; outdated
        // ones stay in the heap.
        if (const std::uint32_t l = previous[p]; l != kNone) {
            if (const Merge* left = merge(symbols[l], symbols[p])) push(left->rank, l);
        }
        if (const std::uint32_t n = next[p]; n != kNone) {
            if (const Merge* right = merge(symbols[p], symbols[n])) push(right->rank, p);
        }
    }

    // Position 0 is never removed: a merge keeps its left position.
    std::size_t out = 0;
    // Compacting in place is sound because out does not exceed i, so no unread symbol is
    // overwritten.
    for (std::uint32_t i = 0; i != kNone; i = next[i]) symbols[out++] = symbols[i];
    symbols.resize(out);
}

std::string BPEModel::byteTokenText(std::uint8_t byte) {
    // Six characters and the terminator take 7 of the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

void BPEModel::Builder::reserve(std::size_t tokens, std::size_t merges) {
    tokens_.reserve(tokens);
    merges_.reserve(merges);
    mergedIDs_.reserve(merges);
}

void BPEModel::Builder::addToken(std::string_view text, std::int64_t id) {
    // Rejecting negative ids also keeps kNoToken, -1, distinct from every stored id.
    if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) throw BPEVocabularyError("vocabulary entry");
    const auto id32 = static_cast<std::int32_t>(id);
    auto [it, inserted] = tokens_.try_emplace(std::string(text), id32);
    if (!inserted) it->second = id32;
    char32_t scalar;
    if (utf8::isSingleScalar(text, scalar)) scalars_.emplace_back(scalar, id32);
}

std::optional<std::int32_t> BPEModel::Builder::tokenID(std::string_view text) const {
    auto it = tokens_.find(text);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

void BPEModel::Builder::addMerge(std::string_view left, std::string_view right, std::size_t index) {
    // Ranks are stored as int32, so the highest one accepted is 2147483646.
    if (mergedIDs_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw BPEVocabularyError("merge " + std::to_string(index));
    }
    // The joined text reuses one member buffer, avoiding a fresh string for each merge.
    joined_.assign(left);
    joined_.append(right);
    const auto leftID = tokenID(left), rightID = tokenID(right), mergedID = tokenID(joined_);
    if (!leftID || !rightID || !mergedID) {
        throw BPEVocabularyError("merge " + std::to_string(index) +
                                 " names a token that isn't in the vocabulary");
    }
    // The rank is the list's size before the append, so mergedIDs_[rank] is this merge's result,
    // which applyMerges relies on to spot stale candidates.
    const auto rank = static_cast<std::int32_t>(mergedIDs_.size());
    merges_.emplace_back(pairKey(*leftID, *rightID), Merge{rank, *mergedID});
    mergedIDs_.push_back(*mergedID);
}

bool BPEModel::Builder::splitMergeLine(std::string_view line, std::string_view& left,
                                       std::string_view& right) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    // "a b c" splits into "a" and "b c"; a line starting with a space gives an empty left part.
    left = line.substr(0, space);
    right = line.substr(space + 1);
    return true;
}

BPEModel BPEModel::Builder::build() {
    BPEModel model;
    for (int byte = 0; byte < 256; ++byte) {
        // Byte tokens are resolved here rather than as they are added, so the id that counts is
        // the last one given for the text.
        model.byteIDs_[byte] = tokenID(byteTokenText(static_cast<std::uint8_t>(byte))).value_or(kNoToken);
    }
    model.scalarIDs_ = IntegerMap<std::int32_t>(scalars_);
    model.merges_ = IntegerMap<Merge>(merges_);
    // The list is moved out, and the reset after it returns the builder to a defined empty state.
    model.mergedIDs_ = std::move(mergedIDs_);
    *this = Builder();
    return model;
}

}  // namespace nimbret
