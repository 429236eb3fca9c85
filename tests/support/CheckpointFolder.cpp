/*
 * Writes small pieces of a model checkpoint into one folder: random weights, config blocks and, on
 * request, quantised matrices with a description of them. Weights pass from randomWeights to
 * writeWeights, which sends each tensor either through quantisation or straight to the safetensors
 * file. The object holds nothing but the folder's path, so the files on disk are the only state
 * shared between calls.
 */
#include "support/CheckpointFolder.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"

namespace nimbret::testsupport {

std::map<std::string, at::Tensor> randomWeights(const Shapes& shapes, std::uint64_t seed,
                                                at::ScalarType dtype) {
    // Shared by all shapes, so adding a name changes the values of the names sorted after it.
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    std::map<std::string, at::Tensor> out;
    for (const auto& [name, shape] : shapes) {  // name order, so a seed gives the same values every time
        at::Tensor values;
        if (shape.size() >= 2) {
            values = at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat)) /
                     std::sqrt(static_cast<double>(shape.back()));
        } else {
            // Uniform from 0.75 to 1.25, so these values are never zero or negative.
            values = at::rand(shape, generator, at::TensorOptions().dtype(at::kFloat)) * 0.5 + 0.75;
        }
        out.emplace(name, values.to(dtype));
    }
    return out;
}

// With groups of 64, a [64, 128] matrix qualifies and a [40, 128] one doesn't, since 40 leaves 8
// over 32. The rank is checked before the sizes because asking a one-dimensional tensor for
// size(1) throws. A name that is just ".weight" is refused.
bool quantizable(const std::string& name, const at::Tensor& tensor, int groupSize) {
    const std::string suffix = ".weight";
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && tensor.dim() == 2 &&
           tensor.size(0) % 32 == 0 && tensor.size(1) % groupSize == 0;
}

CheckpointFolder::CheckpointFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

void CheckpointFolder::setConfigBlock(const std::string& key, const nlohmann::ordered_json& block) const {
    const auto file = folder_ / "config.json";
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    // Reads the whole file and writes it back, so blocks set earlier survive. The inner scope
    // closes the reader before the file is truncated, and malformed JSON throws before anything is
    // written.
    if (std::filesystem::exists(file)) {
        std::ifstream in(file);
        config = nlohmann::ordered_json::parse(in);
    }
    config[key] = block;
    writeFile("config.json", config.dump(2));
}

std::vector<std::string> CheckpointFolder::writeWeights(const std::string& file,
                                                        const std::map<std::string, at::Tensor>& tensors,
                                                        std::optional<Quantize> quantize,
                                                        std::string_view recordedPrefix) const {
    std::map<std::string, StoredTensor> stored;
    std::vector<std::string> quantized;
    nlohmann::ordered_json shapes = nlohmann::ordered_json::object();
    for (const auto& [name, tensor] : tensors) {
        if (quantize && quantizable(name, tensor, quantize->groupSize)) {
            auto matrix = nimbret::quantize(tensor, quantize->bits, quantize->groupSize);
            // The packed words take the tensor's own name and the other two parts extend it, as in
            // "a.weight", "a.weight.scales" and "a.weight.biases".
            stored.emplace(name, StoredTensor::words(matrix.words));
            stored.emplace(name + ".scales", StoredTensor::of(matrix.scales));
            stored.emplace(name + ".biases", StoredTensor::of(matrix.biases));
            // The prefix is dropped only in the description: with "model.", the tensor
            // "model.a.weight" is recorded as "a.weight", while the weights file and the returned
            // list keep the full name.
            std::string recorded = name;
            if (!recordedPrefix.empty() && recorded.rfind(recordedPrefix, 0) == 0) {
                recorded = recorded.substr(recordedPrefix.size());
            }
            // This is the shape before packing, taken from the source tensor and not from the
            // stored words.
            shapes[recorded] = tensor.sizes().vec();
            quantized.push_back(name);
        } else {
            stored.emplace(name, StoredTensor::of(tensor));
        }
    }
    writeSafetensors(folder_ / file, stored);
    // Written even when no tensor qualified, with empty shapes. Each quantised call replaces the
    // description instead of adding to it, and an unquantised call leaves an existing one as it
    // is.
    if (quantize) {
        nlohmann::ordered_json description = {{"version", 1},
                                              {"mode", "affine"},
                                              {"bits", quantize->bits},
                                              {"groupSize", quantize->groupSize},
                                              {"shapes", shapes}};
        writeFile("quantization.json", description.dump(2));
    }
    return quantized;
}

void CheckpointFolder::writeFile(const std::string& name, const std::string& text) const {
    std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also catches writes that fail only then, as
    // well as a file that couldn't be opened.
    out.close();
    if (!out) throw std::runtime_error("couldn't write " + (folder_ / name).string());
}

}  // namespace nimbret::testsupport
