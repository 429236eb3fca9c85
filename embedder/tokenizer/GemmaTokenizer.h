#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "EmbeddingGemma2/tokenizer/AddedTokenMatcher.h"
#include "EmbeddingGemma2/tokenizer/BPEModel.h"

namespace nimbret {

// The fast tokenizer: reads a "tokenizer.json" itself and encodes texts for the one tokenizer description the
// embedding model ships with (a BPE model with byte fallback, spaces replaced by "▁", "<bos>" and "<eos>"
// around every text). It declines any text that holds the text of an added token, so the caller can hand that
// text to the general tokenizer. Immutable after loading; `encode` is safe from any number of threads at
// once.
class GemmaTokenizer {
  public:
    // The file is not of the supported shape. `what()` is the reason alone, without a prefix.
    class LoadError : public std::runtime_error {
      public:
        static LoadError unsupported(std::string reason) { return LoadError(std::move(reason)); }

      private:
        explicit LoadError(std::string reason) : std::runtime_error(std::move(reason)) {}
    };

    // Reads and checks the "tokenizer.json" at `file`. Throws files::FileError when the file
    // can't be read or exceeds maximumDescriptionBytes, RawJSON::SyntaxError when it is malformed, LoadError
    // when its description differs from the supported shape. Only the one-scalar tokens, the byte tokens and
    // the merges are kept; when `same` is a model with the same tokens and merges (the general tokenizer's
    // of the same file), the tokenizer keeps that one instead of a copy of its own.
    explicit GemmaTokenizer(const std::filesystem::path& file,
                            std::shared_ptr<const BPEModel> same = nullptr);

    // The token ids of `text`: "<bos>", the merged symbols, "<eos>"; or nothing when the text contains the
    // text of an added token. Ill-formed UTF-8 reads as U+FFFD. Never throws (except std::bad_alloc).
    std::optional<std::vector<std::int64_t>> encode(std::string_view text) const;

    std::int64_t bos() const { return bos_; }
    std::int64_t eos() const { return eos_; }
    // The BPE model: its own, or the one it was handed.
    const std::shared_ptr<const BPEModel>& model() const { return model_; }

  private:
    std::shared_ptr<const BPEModel> model_;
    AddedTokenMatcher addedTokens_;
    std::int64_t bos_ = 0;
    std::int64_t eos_ = 0;
};

}  // namespace nimbret
