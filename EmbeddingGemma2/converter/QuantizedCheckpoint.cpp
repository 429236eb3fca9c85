/*
 * Converts a checkpoint folder in three stages: check the request and the source, build every
 * output tensor in memory, then write a staging folder and rename it to the destination. The
 * staging folder is created only after the tensors are done, so a rejected source or a throwing
 * progress callback leaves nothing on disk. Within that folder the weights must be written before
 * the manifest, which holds their digest, and the move comes last.
 */
#include "EmbeddingGemma2/converter/QuantizedCheckpoint.h"

#include <array>
#include <map>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/weights/QuantizationMetadata.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/FileSystem.h"
#include "platform/foundation/UUID.h"

namespace nimbret::QuantizedCheckpoint {
namespace {

namespace fs = std::filesystem;

constexpr int groupSize = 64;
constexpr std::int64_t rowMultiple = 32;
constexpr std::size_t digestPiece = 1'048'576;
// Stripped from the names recorded in quantization.json only; the tensors in the weights file keep
// it.
constexpr const char* recordedPrefix = "language_model.";
// The version of the tensor library binding that checkpoints of this format record.
constexpr const char* libraryVersion = "0.32.3";
// Each is copied only if the source has it. The quantization description is not listed because
// convert writes a new one.
const std::array<const char*, 4> copiedFiles{modelfiles::configuration, modelfiles::tokenizer,
                                             modelfiles::tokenizerConfiguration,
                                             "config_sentence_transformers.json"};

[[noreturn]] void invalid(const std::string& message) {
    throw EmbeddingError::invalid(message);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length test must come first, or the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool quantizable(const std::string& name, const at::Tensor& tensor) {
    // The dimension test guards the size calls after it. A 256 × 768 weight qualifies (768 = 12 ×
    // 64, 256 = 8 × 32); one with 1000 rows doesn't, as 1000 leaves 8 over 32.
    return endsWith(name, ".weight") && tensor.dim() == 2 && tensor.size(1) % groupSize == 0 &&
           tensor.size(0) % rowMultiple == 0;
}

void writeText(const fs::path& file, const std::string& text) {
    auto out = files::system().createFile(file);
    out->append(text);
    // Closed before returning, so each JSON file is finished before the folder is moved.
    out->close();
}

// Removes the staging folder when the conversion ends, however it ends; a failed removal is ignored.
class StagingFolder {
  public:
    // If creating the folder throws, the destructor doesn't run, as the object was never
    // constructed.
    explicit StagingFolder(fs::path path) : path_(std::move(path)) { files::system().createFolders(path_); }
    // After a successful move the staging path no longer exists, so this doesn't touch the
    // finished result.
    ~StagingFolder() { (void)files::system().removeAll(path_); }
    // A copy would remove the folder while the other object still uses it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

void convert(const fs::path& source, const fs::path& destination, int bits, const Progress& progress) {
    const auto& disk = files::system();
    const bool destinationExists = disk.linkStatus(destination).exists();
    // The source's metadata is read only when the bits and the destination are acceptable. A value
    // there means that the source is already quantised.
    if ((bits != 4 && bits != 8) || destinationExists || QuantizationMetadata::read(source).has_value()) {
        invalid("Expected new destination, original source, and 4 or 8 bits");
    }
    std::string weightsFile;
    // The vision file wins when both are present, and the text weights are then neither converted
    // nor copied.
    if (disk.status(source / modelfiles::visionWeights).exists()) {
        weightsFile = modelfiles::visionWeights;
    } else if (disk.status(source / modelfiles::textWeights).exists()) {
        weightsFile = modelfiles::textWeights;
    } else {
        invalid("Expected extracted text or vision checkpoint");
    }

    const SafetensorsContent content = readSafetensors(source / weightsFile);
    // Checks every tensor before the first is quantised, so an unsuitable source fails before the
    // costly work and before any progress call.
    for (const auto& [name, tensor] : content.tensors) {
        if (tensor.type != ElementType::bfloat16 && tensor.type != ElementType::float32) {
            invalid("Source must be BF16/FP32");
        }
    }

    // Turns off autograd tracking for the tensor work in the rest of this function.
    c10::InferenceMode inference;
    std::map<std::string, StoredTensor> output;
    nlohmann::json shapes = nlohmann::json::object();
    int quantizedMatrices = 0;
    auto add = [&](const std::string& name, StoredTensor tensor) {
        // emplace keeps an existing entry, so a clash is reported instead of losing a tensor. It
        // arises when the source has both "a.weight", which generates "a.weight.scales", and a
        // tensor of that very name.
        if (!output.emplace(name, std::move(tensor)).second) invalid("Conflicting tensor names: " + name);
    };
    // std::map visits the names in ascending order.
    for (const auto& [name, tensor] : content.tensors) {
        const bool quantize = quantizable(name, tensor.values);
        if (quantize) {
            // Qualified because the local flag quantize hides the function of the same name.
            QuantizedMatrix matrix = nimbret::quantize(tensor.values, bits, groupSize);
            if (!matrix.biases.defined()) invalid("Expected affine biases");
            // The packed words take over the weight's own name; scales and biases are stored
            // beside it under suffixed names.
            add(name, StoredTensor::words(matrix.words));
            add(name + ".scales", StoredTensor::of(matrix.scales));
            add(name + ".biases", StoredTensor::of(matrix.biases));
            // "language_model.a.weight" is recorded as "a.weight"; a name without the prefix is
            // recorded unchanged.
            const std::string recorded =
                name.starts_with(recordedPrefix) ? name.substr(std::string(recordedPrefix).size()) : name;
            // The source matrix's [rows, columns], taken before quantising.
            const nlohmann::json shape = tensor.values.sizes().vec();
            // A name held both with and without the prefix records one shape; two different shapes cannot
            // both describe the same tensor of the loaded model.
            if (shapes.contains(recorded) && shapes[recorded] != shape) {
                invalid("Conflicting tensor names: " + recorded);
            }
            shapes[recorded] = shape;
            ++quantizedMatrices;
        } else {
            add(name, tensor);
        }
        // An empty std::function throws when called, hence the test.
        if (progress) progress(name, quantize);
    }
    if (quantizedMatrices == 0) invalid("No compatible matrices");

    // The random name keeps concurrent conversions apart. Sharing the destination's parent lets
    // the final step be a rename rather than a copy.
    StagingFolder staging(destination.parent_path() / (".quantize-" + UUID().string()));
    writeSafetensors(staging.path() / weightsFile, output, {});
    for (const char* file : copiedFiles) {
        if (disk.status(source / file).exists()) disk.copyFile(source / file, staging.path() / file);
    }

    nlohmann::json quantization = {
        {"version", 1}, {"mode", "affine"}, {"bits", bits}, {"groupSize", groupSize}, {"shapes", shapes}};
    // nlohmann::json keeps object keys sorted, which the written files promise.
    writeText(staging.path() / modelfiles::quantization, quantization.dump(2) + "\n");

    nlohmann::json manifest = {
        {"source_sha256", sha256Hex(source / weightsFile)},
        {"output_sha256", sha256Hex(staging.path() / weightsFile)},
        {"weight_file", weightsFile},
        {"bits", bits},
        {"group_size", groupSize},
        {"quantized_matrices", quantizedMatrices},
        {"method", "standard MLX affine; all compatible 2D weight matrices"},
        {"tensor_library_version", libraryVersion},
    };
    writeText(staging.path() / "manifest.json", manifest.dump(2) + "\n");

    // Never replaces what may have appeared at the destination meanwhile.
    disk.moveWithoutReplacing(staging.path(), destination);
}

std::string sha256Hex(const fs::path& file) {
    return hexDigest(Sha256::ofFile(file, digestPiece));
}

}  // namespace nimbret::QuantizedCheckpoint
