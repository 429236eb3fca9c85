#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace nimbret {

// The model folder's "quantization.json": which weight matrices are held in grouped affine quantised form,
// with how many bits and what group size. Keys are the member names; all five are required.
struct QuantizationMetadata {
    std::int64_t version = 1;
    std::string mode;
    std::int64_t bits = 0;
    std::int64_t groupSize = 0;
    // Tensor name -> its unpacked shape.
    std::map<std::string, std::vector<std::int64_t>> shapes;

    // The description in `directory`, or nothing when the folder has no "quantization.json". Read errors
    // (files::FileError) and JSON errors (json::DecodingError) are passed on; a description other than
    // version 1, mode "affine", 4 or 8 bits, group size 64 and at least one shape throws EmbeddingError.
    static std::optional<QuantizationMetadata> read(const std::filesystem::path& directory);
};

template <>
struct json::Coder<QuantizationMetadata> {
    static Json encode(const QuantizationMetadata& value);
    static QuantizationMetadata decode(const Json& value);
};

}  // namespace nimbret
