#pragma once

// The demonstration's model folder: the embedding network's files in their real layout, with weights that
// are constructed rather than learnt. Every layer's output projections (attention, feed-forward and
// per-layer input) are zero, so the residual stream carries the token embeddings through unchanged; the
// normalisation epsilon is large against the embeddings' scale, so the final normalisation is close to
// linear; the output projection copies the stream into the first columns of the 768 outputs. A text's
// vector is then the normalised mean of its tokens' embeddings, and the token embeddings come from the word
// space of a corpus (WordSpace.h): a bag-of-words embedding in which related words lie near each other.
// Pictures run through a full-size vision tower whose output projection is zero; only their two marker
// tokens, which share one direction of their own, give every picture the same vector.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/text/TextConfiguration.h"
#include "support/demo/WordSpace.h"

namespace nimbret::demo {

// Width of the residual stream: the vision tower's rows are this wide.
inline constexpr std::int64_t kStreamWidth = 512;
// Length of every token embedding, small against the normalisation epsilon of 1.
inline constexpr float kEmbeddingScale = 0.05f;
// Ids the picture markers take in a tokenizer that lacks them (unused tokens of the real one).
inline constexpr std::int64_t kPictureOpeningID = 258882;
inline constexpr std::int64_t kPictureClosingID = 258883;

struct CorpusDocument {
    std::string title;
    std::string text;
};

// The text model's configuration for a vocabulary of `vocabularySize` ids: stream width 512, outputs 768,
// two layers (sliding window, then full attention) with small attention and feed-forward sizes, since
// their outputs are zero anyway, and the normalisation epsilon 1.
TextConfiguration constructedTextConfiguration(std::int64_t vocabularySize);

// Tokenizer descriptions are held as nlohmann::json: the order of their objects' keys means nothing, and the
// real description's vocabulary of 262,144 keys is far too large for an insertion-ordered object.

// `tokenizer` (a tokenizer.json description) with the picture markers "<|image>", "<|image|>" and
// "<image|>" as special added tokens, the soft token at the id the text model replaces with the vision
// tower's rows. A marker the description lacks replaces the added token (and vocabulary entry) at its id.
nlohmann::json withPictureMarkers(nlohmann::json tokenizer);

// The number of ids a tokenizer description uses: one more than its largest vocabulary or added-token id.
std::int64_t vocabularySize(const nlohmann::json& tokenizer);

struct ConstructedModelOptions {
    WordSpaceOptions words;
    // With the vision tower and the picture markers; without, the folder serves texts only.
    bool pictures = true;
};

// Writes into `folder` (created if needed): "tokenizer.json" (`tokenizer`, withPictureMarkers when
// `options.pictures`), "config.json", "model.safetensors" (bfloat16), "vision.safetensors" (when
// `options.pictures`) and "nimbret-model.json" naming the weights file's digest. The corpus is tokenised as
// the engine's document prompts are; the prompts' own tokens and the special tokens get no embedding, since
// every text carries them. Returns the names of the files written, in download order.
std::vector<std::string> writeConstructedModel(const std::filesystem::path& folder,
                                               const nlohmann::json& tokenizer,
                                               const std::vector<CorpusDocument>& corpus,
                                               ConstructedModelOptions options = {});

}  // namespace nimbret::demo
