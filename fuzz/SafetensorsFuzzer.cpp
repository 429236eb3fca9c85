// Weights files in the safetensors format: a malformed file fails with EmbeddingError alone, and what reads
// writes back to a file that reads as the same tensors and metadata.

#include <ATen/ATen.h>

#include <cstring>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"

namespace nimbret::fuzz {

namespace {

bool sameBytes(const at::Tensor& a, const at::Tensor& b) {
    // Equal type and shape mean equal byte counts, which keeps the memcmp below within both
    // buffers.
    if (a.scalar_type() != b.scalar_type() || !a.sizes().equals(b.sizes())) return false;
    // The byte count assumes elements without gaps; contiguous() copies only a tensor that is laid
    // out otherwise.
    const at::Tensor left = a.contiguous(), right = b.contiguous();
    const std::size_t bytes = left.numel() * left.element_size();
    // An empty tensor may have a null data pointer, which memcmp must not get. Comparing bytes
    // also lets a NaN equal itself, where comparing values would not.
    return bytes == 0 || std::memcmp(left.data_ptr(), right.data_ptr(), bytes) == 0;
}

bool sameContent(const SafetensorsContent& a, const SafetensorsContent& b) {
    if (a.metadata != b.metadata || a.tensors.size() != b.tensors.size()) return false;
    // Only the left end is tested; the equal sizes checked above keep the right iterator in range.
    for (auto left = a.tensors.begin(), right = b.tensors.begin(); left != a.tensors.end(); ++left, ++right) {
        if (left->first != right->first || left->second.type != right->second.type ||
            !sameBytes(left->second.values, right->second.values)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    // A fixed seed makes the random tensors, and so the seed files, repeatable.
    at::manual_seed(7);
    // Element sizes range from 1 byte (flags) to 8 (scalar). The scalar has no dimensions but one
    // element, while the 0 by 5 tensor has dimensions but no data.
    std::map<std::string, StoredTensor> tensors = {
        {"embed.weight", StoredTensor::of(at::randn({4, 3}))},
        {"norm.weight", StoredTensor::of(at::randn({3}).to(at::kBFloat16))},
        {"half", StoredTensor::of(at::randn({2, 2}).to(at::kHalf))},
        {"packed.weight", StoredTensor::words(at::randint(-1000, 1000, {2, 2}, at::kInt))},
        {"flags", StoredTensor::of(at::ones({3}, at::kBool))},
        {"scalar", StoredTensor::of(at::ones({}, at::kLong))},
        {"empty", StoredTensor::of(at::empty({0, 5}))},
    };
    writeSafetensors(seeds.file("mixed.safetensors"), tensors, {{"format", "pt"}, {"quantized", "affine"}});
    writeSafetensors(seeds.file("single.safetensors"), {{"x", StoredTensor::of(at::arange(6, at::kFloat))}});
    writeSafetensors(seeds.file("nothing.safetensors"), {});
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const auto file = fuzz::writeInputFile("weights.safetensors", {data, size});
    SafetensorsContent content;
    try {
        content = readSafetensors(file);
    } catch (const EmbeddingError&) {
        return 0;
    }
    for (const auto& [name, tensor] : content.tensors) {
        NIMBRET_PROMISE(tensor.values.scalar_type() == scalarType(tensor.type));
        NIMBRET_PROMISE(tensor.values.device().is_cpu());
    }
    // Written empty to get a path in the process's folder; the next call fills it.
    const auto copy = fuzz::writeInputFile("copy.safetensors", "");
    writeSafetensors(copy, content.tensors, content.metadata);
    // Reads outside the try block, so an EmbeddingError here is a failure.
    NIMBRET_PROMISE(fuzz::sameContent(readSafetensors(copy), content));
    return 0;
}
