#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"

namespace nimbret {

// A deterministic embedder that needs no model: feature hashing of a text's words and neighbouring word
// pairs, so texts that share words get similar vectors. It embeds no pictures. Immutable; safe for concurrent
// use.
class HashingEmbedder final : public Embedder {
  public:
    // Requires dimension >= 1; throws std::invalid_argument otherwise.
    explicit HashingEmbedder(int dimension);

    // The 32 words left out of the features: common English function words and the words of the model's
    // prompts ("task", "query", "search", "result", "title", "text", "none").
    static const std::unordered_set<std::string>& stopWords();

    // "hashing-" + dimension.
    std::string modelID() const override;
    int dimension() const override { return dimension_; }
    bool supportsImages() const override { return false; }

    // vector(for:) of each text.
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override;
    // vector(for:) of title + " " + text, the title used even when empty.
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override;
    // A zero vector per picture; the pictures are not looked at.
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override;

    // The text's vector: lowercased (full Unicode mapping, no locale), split into letterOrNumberRuns, each
    // word stemmed by dropping the first of "ing", "ed", "es", "s" that it ends with when it is more than 2
    // characters longer than the suffix, stop words dropped; then ±1 at fnv1a64(word) mod dimension for each
    // word and ±0.5 at fnv1a64(previous + " " + word) for each neighbouring pair (sign: bit 63 of the hash,
    // set means minus), and l2Normalized. All zeros when no word remains. Lengths count characters (extended
    // grapheme clusters).
    std::vector<float> vector(std::string_view text) const;

    // The maximal runs of characters (extended grapheme clusters) whose first scalar is alphabetic or has a
    // numeric type, in text order. Malformed UTF-8 reads as U+FFFD, which separates runs.
    static std::vector<std::string> letterOrNumberRuns(std::string_view text);

    // The 64-bit FNV-1a hash of the text's UTF-8 bytes.
    static std::uint64_t fnv1a64(std::string_view text);

  private:
    int dimension_;
};

}  // namespace nimbret
