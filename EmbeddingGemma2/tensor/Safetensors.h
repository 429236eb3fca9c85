#pragma once

// Reading and writing weights files in the safetensors format: an unsigned 64-bit little-endian header
// length, a JSON header of that many bytes naming each tensor's dtype, shape and byte range, then the data.

#include <filesystem>
#include <map>
#include <string>

#include <ATen/core/Tensor.h>

#include "EmbeddingGemma2/tensor/ElementType.h"

namespace nimbret {

// A tensor with the element type it has in a weights file. `values` is a CPU tensor of
// `scalarType(type)`; for `uint32` it is an int32 tensor carrying the same bits.
struct StoredTensor {
    ElementType type;
    at::Tensor values;

    // A tensor stored with the element type of its libtorch type. Requires a type `elementTypeOf` knows.
    static StoredTensor of(const at::Tensor& values);
    // An int32 tensor stored as unsigned 32-bit words (packed quantised integers).
    static StoredTensor words(const at::Tensor& values);
};

struct SafetensorsContent {
    std::map<std::string, StoredTensor> tensors;
    // The header's "__metadata__" object (text to text); empty when the file has none.
    std::map<std::string, std::string> metadata;
};

// Reads every tensor of `file`. The file is mapped, not copied: the tensors are read-only views on the
// mapping (or copies, where a tensor's bytes are not aligned to its element size), and the mapping lives as
// long as any of them. Callers must not write into the tensors.
//
// Every header field is checked before any tensor is made: the header length against the file size, the
// JSON syntax and field types, known dtypes, non-negative shapes whose byte count (checked for overflow)
// equals the tensor's byte range, and byte ranges inside the data area that do not overlap. A malformed file
// throws EmbeddingError; a file that cannot be opened or mapped throws files::FileError.
SafetensorsContent readSafetensors(const std::filesystem::path& file);

// Writes `tensors` (in name order, contiguous, little-endian) and `metadata` to `file`, replacing it. Throws
// files::FileError when the file cannot be written, std::invalid_argument for a tensor that
// is not on the CPU or whose libtorch type does not match its element type.
void writeSafetensors(const std::filesystem::path& file, const std::map<std::string, StoredTensor>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

}  // namespace nimbret
