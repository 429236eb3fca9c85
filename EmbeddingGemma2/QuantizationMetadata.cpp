/*
 * Reads the optional quantization.json of a model folder and accepts one scheme: version 1,
 * affine, 4 or 8 bits, groups of 64. `read` decodes the text through the Coder below and then
 * checks the values, so text decoded directly through the Coder has not passed that check.
 */
#include "EmbeddingGemma2/QuantizationMetadata.h"

#include "EmbeddingGemma2/EmbeddingError.h"
#include "EmbeddingGemma2/ModelFiles.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

std::optional<QuantizationMetadata> QuantizationMetadata::read(const std::filesystem::path& directory) {
    const auto file = directory / "quantization.json";
    const auto& disk = files::system();
    // Absence is no error: nullopt tells the caller that the folder has no metadata, while a
    // present but unsupported file throws.
    if (!disk.status(file).exists()) return std::nullopt;
    auto metadata = json::decodeText<QuantizationMetadata>(disk.readFile(file, maximumDescriptionBytes));
    if (metadata.version != 1 || metadata.mode != "affine" || (metadata.bits != 4 && metadata.bits != 8) ||
        metadata.groupSize != 64 || metadata.shapes.empty()) {
        throw EmbeddingError::invalid("Unsupported quantization metadata");
    }
    return metadata;
}

json::Json json::Coder<QuantizationMetadata>::encode(const QuantizationMetadata& value) {
    Json object = Json::object();
    put(object, "version", value.version);
    put(object, "mode", value.mode);
    put(object, "bits", value.bits);
    put(object, "groupSize", value.groupSize);
    put(object, "shapes", value.shapes);
    return object;
}

// The keys must stay the same as in `encode`, or written metadata could not be read back.
QuantizationMetadata json::Coder<QuantizationMetadata>::decode(const Json& value) {
    QuantizationMetadata metadata;
    metadata.version = required<std::int64_t>(value, "version");
    metadata.mode = required<std::string>(value, "mode");
    metadata.bits = required<std::int64_t>(value, "bits");
    metadata.groupSize = required<std::int64_t>(value, "groupSize");
    metadata.shapes = required<std::map<std::string, std::vector<std::int64_t>>>(value, "shapes");
    return metadata;
}

}  // namespace nimbret
