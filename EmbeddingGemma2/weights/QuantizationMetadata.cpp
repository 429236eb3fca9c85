/*
 * Reads the optional description of a model's quantised weights and accepts only the one scheme
 * the weight store unpacks. The field table below serves decoding and encoding alike. Names and
 * shapes are not compared with a tower here; WeightStore does that.
 */
#include "EmbeddingGemma2/weights/QuantizationMetadata.h"

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "platform/files/FileSystem.h"
#include "platform/json/Fields.h"

namespace nimbret {

std::optional<QuantizationMetadata> QuantizationMetadata::read(const std::filesystem::path& directory) {
    const auto file = directory / modelfiles::quantization;
    const auto& disk = files::system();
    // A missing file is a normal case: the caller then treats every weight as unquantised.
    if (!disk.status(file).exists()) return std::nullopt;
    auto metadata = json::decodeText<QuantizationMetadata>(disk.readFile(file, maximumDescriptionBytes));
    // Both bit widths divide a 32-bit word evenly, so a group of 64 values fills 8 words at 4 bits
    // and 16 at 8 bits. WeightStore's shape arithmetic relies on this.
    if (metadata.version != 1 || metadata.mode != "affine" || (metadata.bits != 4 && metadata.bits != 8) ||
        metadata.groupSize != 64 || metadata.shapes.empty()) {
        throw EmbeddingError::invalid("Unsupported quantization metadata");
    }
    return metadata;
}

constexpr auto quantizationFields = std::tuple{
    json::field("version", &QuantizationMetadata::version),
    json::field("mode", &QuantizationMetadata::mode),
    json::field("bits", &QuantizationMetadata::bits),
    json::field("groupSize", &QuantizationMetadata::groupSize),
    json::field("shapes", &QuantizationMetadata::shapes),
};

json::Json json::Coder<QuantizationMetadata>::encode(const QuantizationMetadata& value) {
    return encodeFields(value, quantizationFields);
}

QuantizationMetadata json::Coder<QuantizationMetadata>::decode(const Json& value) {
    return decodeFields<QuantizationMetadata>(value, quantizationFields);
}

}  // namespace nimbret
