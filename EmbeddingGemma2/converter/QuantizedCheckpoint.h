#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Turns an unquantised checkpoint folder of the embedding network into a quantised one: the weight matrices
// of its weights file in grouped affine form (group size 64), with the "quantization.json" the weight store
// reads and a "manifest.json" of digests and settings. Keeps no state; runs on the caller's thread.
namespace nimbret::QuantizedCheckpoint {

// Told about each tensor of the source weights file, in ascending name order, once it is in the output:
// its name and whether it was quantised. May throw to abandon the conversion.
using Progress = std::function<void(const std::string& name, bool quantized)>;

// Converts the weights file of `source` ("vision.safetensors" if present, else "model.safetensors") and
// copies its configuration and tokenizer files into the new folder `destination`. `bits` is 4 or 8.
//
// Every ".weight" matrix whose column count is a multiple of 64 and row count a multiple of 32 is quantised;
// all other tensors are copied in their own element type. Fails with EmbeddingError when `bits` is neither,
// something exists at `destination`, the source already has a valid "quantization.json", it has neither
// weights file, a tensor is neither bfloat16 nor float32, or no matrix qualifies. File-system, JSON and
// safetensors errors are passed on.
//
// The output is built in a hidden sibling folder of `destination` and moved into place in one rename that
// never replaces anything, so `destination` either appears complete or not at all; the staging folder is
// removed on every outcome (as far as removal succeeds).
void convert(const std::filesystem::path& source, const std::filesystem::path& destination, int bits,
             const Progress& progress = {});

// Module-internal. The SHA-256 of a file's content as 64 lowercase hexadecimal digits, read in pieces of at
// most 1 MiB. Open and read failures throw files::FileError.
std::string sha256Hex(const std::filesystem::path& file);

}  // namespace nimbret::QuantizedCheckpoint
