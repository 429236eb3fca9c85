#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "EmbeddingGemma2/tokenizer/AddedTokenMatcher.h"
#include "EmbeddingGemma2/tokenizer/BPEModel.h"
#include "EmbeddingGemma2/tokenizer/Normalizer.h"
#include "EmbeddingGemma2/tokenizer/PostProcessor.h"
#include "EmbeddingGemma2/tokenizer/PreTokenizer.h"

namespace nimbret {

// The tokenizer of a model folder, read from its "tokenizer.json" and "tokenizer_config.json": the one that
// encodes every text, added tokens included, the way the model was trained. It supports the descriptions of
// the Gemma family and refuses anything else when it loads:
// - added tokens, split off first: those with "normalized" false in the raw text, the others in the
// normalized
//   text; "lstrip"/"rstrip" swallow the whitespace before/after a match; "normalized" defaults to the
//   opposite of "special"; "single_word" tokens are refused;
// - normalizers Replace (literal), Prepend and Sequence; pre-tokenizers Split (literal) and Sequence;
// - a BPE model with or without byte fallback, an optional unknown token (fused or not), no word prefixes or
//   suffixes, no dropout, no ignore_merges;
// - special tokens around the text from tokenizer_config.json's "add_bos_token"/"add_eos_token" when it has
//   either flag (with its "bos_token"/"eos_token"), else from the "post_processor" template.
// Immutable after loading; `encode` is safe from any number of threads at once.
class GeneralTokenizer {
  public:
    // Loads the folder's tokenizer files; "tokenizer_config.json" may be missing. Throws TokenizerLoadError
    // for an unreadable file, malformed JSON (with its byte offset where the parser tells one) or an
    // unsupported description.
    explicit GeneralTokenizer(const std::filesystem::path& directory);

    // The ids of `text` with the special tokens added. Ill-formed UTF-8 reads as U+FFFD. Throws
    // EmbeddingError when the normalizer would make a piece of it more than Normalizer::kMaximumGrowth times
    // longer.
    std::vector<std::int64_t> encode(std::string_view text) const;

    // The BPE model, which another tokenizer read from the same description may share.
    const std::shared_ptr<const BPEModel>& model() const { return model_; }

  private:
    struct AddedToken {
        std::int32_t id;
        bool lstrip;
        bool rstrip;
    };

    // Calls `piece(text)` for the text between added tokens and `token(id)` for each added token that
    // `matcher` finds, in order.
    template <class Piece, class Token>
    void splitAddedTokens(std::string_view text, const AddedTokenMatcher& matcher, Piece&& piece,
                          Token&& token) const;

    // Appends the model's ids of one pre-tokenized word.
    void encodeWord(std::string_view word, std::vector<std::int64_t>& ids) const;

    std::shared_ptr<const BPEModel> model_;
    bool byteFallback_ = false;
    std::int32_t unknownID_ = BPEModel::kNoToken;
    bool fuseUnknown_ = false;
    std::vector<AddedToken> addedTokens_;
    AddedTokenMatcher rawMatcher_;         // tokens with "normalized" false, over the raw text
    AddedTokenMatcher normalizedMatcher_;  // the others (their normalized texts), over normalized pieces
    Normalizer normalizer_;
    PreTokenizer preTokenizer_;
    PostProcessor postProcessor_;
};

}  // namespace nimbret
