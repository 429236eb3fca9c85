#pragma once

// Seeded random-weight checkpoints of the text model, for any text configuration.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>

#include "EmbeddingGemma2/text/TextConfiguration.h"
#include "support/CheckpointFolder.h"

namespace nimbret::testsupport {

// Two layers (sliding-window, then full attention), four query heads over two key/value heads of
// dimension 16 in layer 0 and one of dimension 32 in layer 1 (a per-layer override), H = 64, I = 128,
// P = 64, vocabulary 512, window 2. Every matrix is quantizable.
TextConfiguration tinyTextConfiguration();

// About 240 M parameters, for benchmarks: H = 512, vocabulary 262,144, 24 layers (every sixth full
// attention, the others a window of 128), intermediate 2048, 4 heads of 256 over one key/value head.
TextConfiguration benchTextConfiguration();

struct TextCheckpointOptions {
    std::uint64_t seed = 1;
    // Quantise every quantizable matrix and write "quantization.json".
    std::optional<Quantize> quantize;
    // Element type of the unquantised tensors in the file (float32 or bfloat16).
    at::ScalarType dtype = at::kFloat;
    // Prefix of the tensor names in the file: "language_model." or "model.language_model.".
    std::string prefix = "language_model.";

    TextCheckpointOptions withSeed(std::uint64_t value) const {
        auto copy = *this;
        copy.seed = value;
        return copy;
    }
    TextCheckpointOptions withQuantize(int bits, int groupSize = 64) const {
        auto copy = *this;
        copy.quantize = Quantize{bits, groupSize};
        return copy;
    }
    TextCheckpointOptions withDtype(at::ScalarType value) const {
        auto copy = *this;
        copy.dtype = value;
        return copy;
    }
    TextCheckpointOptions withPrefix(std::string value) const {
        auto copy = *this;
        copy.prefix = std::move(value);
        return copy;
    }
};

// The random weights of `config` under their model names, in float32: what `writeTextCheckpoint` writes
// (before any quantisation) for the same seed.
std::map<std::string, at::Tensor> textWeights(const TextConfiguration& config, std::uint64_t seed);

// Writes "config.json" (with `config` as its "text_config") and "model.safetensors" into `folder`
// (created if needed), and "quantization.json" when quantising. Returns the folder's writer for further
// changes (other towers' blocks and files).
CheckpointFolder writeTextCheckpoint(const std::filesystem::path& folder, const TextConfiguration& config,
                                     const TextCheckpointOptions& options = {});

}  // namespace nimbret::testsupport
