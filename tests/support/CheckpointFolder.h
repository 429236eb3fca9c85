#pragma once

// Seeded random-weight checkpoint folders for the embedding network's tests: "config.json" with one block
// per tower, safetensors weights files and, when quantised, "quantization.json". Tower-specific writers
// (the text model's in TextCheckpoint.h) build on these pieces.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

namespace nimbret::testsupport {

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

// Random tensors of the given shapes, the same for the same seed: one-dimensional tensors (norm weights,
// scalars) near 1, matrices normal with standard deviation 1/√columns so activations keep their scale.
std::map<std::string, at::Tensor> randomWeights(const Shapes& shapes, std::uint64_t seed,
                                                at::ScalarType dtype = at::kFloat);

struct Quantize {
    int bits = 4;
    int groupSize = 64;
};

// True for the tensors a quantised checkpoint holds packed: names ending in ".weight" of matrices whose row
// count is a multiple of 32 and whose column count is a multiple of the group size.
bool quantizable(const std::string& name, const at::Tensor& tensor, int groupSize = 64);

class CheckpointFolder {
  public:
    // Creates `folder` (and its parents) if needed.
    explicit CheckpointFolder(std::filesystem::path folder);

    const std::filesystem::path& path() const { return folder_; }

    // Sets the block `key` of "config.json" (for example "text_config"), keeping its other blocks.
    void setConfigBlock(const std::string& key, const nlohmann::ordered_json& block) const;

    // Writes the weights file `file` with `tensors`. With `quantize`, every quantizable tensor N is written
    // as packed words N with N + ".scales" and N + ".biases", and "quantization.json" (version 1, mode
    // "affine") records each with its shape, its name without `recordedPrefix` when it starts with it.
    // Returns the names that were quantised.
    std::vector<std::string> writeWeights(const std::string& file,
                                          const std::map<std::string, at::Tensor>& tensors,
                                          std::optional<Quantize> quantize = std::nullopt,
                                          std::string_view recordedPrefix = "") const;

    // Writes `text` to the folder's file `name` (for corrupting fixtures in tests).
    void writeFile(const std::string& name, const std::string& text) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace nimbret::testsupport
