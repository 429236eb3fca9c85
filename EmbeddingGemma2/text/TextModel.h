#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/tensor/RotaryHeads.h"
#include "EmbeddingGemma2/text/TextConfiguration.h"
#include "EmbeddingGemma2/weights/WeightStore.h"

namespace nimbret {

class PackedRows;
struct ThreadPlan;

// The language tower of the embedding network: a bidirectional transformer encoder whose layers mix full
// and sliding-window attention, with per-layer inputs derived from the token embeddings. For a batch of
// token-id rows and their masks it returns one unit-length vector per row, the masked mean of the projected
// token states cut to 128, 256, 512 or 768 values.
//
// Immutable after construction. Not synchronised: one forward pass at a time (its owner serialises them).
class TextModel {
  public:
    // Placeholder ids of media feature rows; 258884 is reserved with them.
    static constexpr std::int64_t kImageToken = 258880;
    static constexpr std::int64_t kAudioToken = 258881;
    static constexpr std::int64_t kReservedToken = 258884;

    struct Output {
        // [B, L, E] projected token states, working type, not normalised; 0 past each row's last unmasked
        // position, which the pass does not compute (padding at the end of a row sees nothing and is seen by
        // nothing, so it costs nothing either).
        at::Tensor tokens;
        at::Tensor embeddings;  // [B, dimensions] float32, each row of unit length
    };

    // Loads "config.json" (TextConfiguration::load) and "model.safetensors" of `directory`, keeps the
    // language tensors ("model." dropped, then "language_model." dropped; everything else belongs to other
    // towers) and builds the weight store in float32 when `float32`, else bfloat16. Throws EmbeddingError
    // (weightShapes', the configuration's, the reader's and the weight store's); file and JSON errors are
    // passed on.
    TextModel(const std::filesystem::path& directory, bool float32);

    const TextConfiguration& config() const { return config_; }
    c10::ScalarType dtype() const { return dtype_; }
    const WeightStore& weights() const { return weights_; }
    // "unquantized", or "affine" + bits + "-g" + group size (for example "affine4-g64").
    std::string weightFormat() const;

    // `forward` without media (placeholder id 258880).
    Output encode(const std::vector<std::vector<std::int64_t>>& ids,
                  const std::vector<std::vector<std::int64_t>>& mask, std::int64_t dimensions) const;

    // The forward pass over B rows of L ids with their 0/1 masks. `media`, when given, holds one feature row
    // [n, H] per occurrence of `mediaToken` in the batch (row by row, left to right), put in place of those
    // tokens' embeddings. Throws EmbeddingError for a bad batch (among others a length outside 1 to
    // kMaximumTextTokens) and for media that do not fit; a failed call changes nothing. Runs under inference
    // mode.
    Output forward(const std::vector<std::vector<std::int64_t>>& ids,
                   const std::vector<std::vector<std::int64_t>>& mask, std::int64_t dimensions,
                   const std::optional<at::Tensor>& media, std::int64_t mediaToken) const;

    // The boolean attention mask of an integer 0/1 mask [B, L]: [B, 1, 1, L] without a window; with window w
    // combined with the band |q − k| ≤ w into [B, 1, L, L].
    static at::Tensor attentionMask(const at::Tensor& mask, std::int64_t length,
                                    std::optional<std::int64_t> window);

    // The names and shapes of the weights a configuration needs (language prefix removed). Throws
    // EmbeddingError, naming the layer, when a layer's head dimension is not a positive even number or its
    // key/value head count is below 1 or does not divide the attention heads.
    static std::map<std::string, WeightStore::Shape> weightShapes(const TextConfiguration& config);
    // The weights of a table of weightShapes that a pass multiplies by: every matrix but the token table,
    // which is read by rows.
    static std::set<std::string> productWeights(const std::map<std::string, WeightStore::Shape>& shapes);

    // RMS normalisation over the last axis in float32, times the weight name + ".weight" when a name is
    // given, back in x's type.
    at::Tensor rmsNorm(const at::Tensor& x, const std::optional<std::string>& name) const;
    // The rotary table of positions 0 … L − 1 for heads of d values (d even) with base `theta`: inverse
    // frequencies f_j = 1 / θ^(2j / d), j < d/2, in float32; the whole head rotates, both halves with the
    // same angles (cosines and sines rounded to `dtype`).
    static RotaryTable rotary(std::int64_t length, std::int64_t d, float theta, c10::ScalarType dtype);

  private:
    // The pass over the rows of a batch, packed as `packed`, on the threads of `plan`.
    Output pass(const std::vector<std::vector<std::int64_t>>& ids, std::int64_t dimensions,
                const std::optional<at::Tensor>& media, std::int64_t mediaToken, const PackedRows& packed,
                const ThreadPlan& plan) const;
    // `pass` of each row on a thread of its own (a plan with onePassPerText), the results joined in order:
    // one pass per thread has no barrier at all, so the passes keep their pace where other programs take
    // the CPUs, while a team waits at each of the pass's hundreds of barriers for a thread the kernel has
    // parked.
    Output forwardRowByRow(const std::vector<std::vector<std::int64_t>>& ids,
                           const std::vector<std::vector<std::int64_t>>& mask, std::int64_t dimensions,
                           std::int64_t mediaToken, const ThreadPlan& plan) const;

    TextConfiguration config_;
    c10::ScalarType dtype_;
    WeightStore weights_;
};

}  // namespace nimbret
