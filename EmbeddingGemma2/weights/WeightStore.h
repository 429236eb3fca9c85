#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/weights/QuantizationMetadata.h"

namespace nimbret {

// The checked, converted weights of one tower of the embedding network, by name, and how it multiplies by
// each of its matrices (a ProductPlan per matrix, chosen here, once). Immutable after construction; copies
// share the tensors. Read-only use from several threads is safe.
//
// Invariants: every tensor that is not quantised has exactly its expected shape and element type `dtype`
// (but the tables below);
// every quantised weight N is held packed (int32 tensor of uint32 words, [r, c · bits / 32] for expected
// shape [r, c]) with N + ".scales" and N + ".biases" of shape [r, c / groupSize] in 32-bit floats; every
// tensor lives in memory of its own (none is a view on the weights file). The unquantised matrices that the
// tower multiplies by (its `products`) are held for the product kernels in place of their plain copies
// where the processor and the working type have a layout for them (ProductPlan::held): in a bfloat16 store
// where the processor has fast bfloat16 products, packed; in a float store always, in panels in the type
// they are stored in. A float store keeps the tables that the tower only looks rows up in (its `tables`)
// in bfloat16 where they are stored so, and widens the rows it looks up: the text model's table of token
// embeddings is its largest tensor.
class WeightStore {
  public:
    using Shape = std::vector<std::int64_t>;

    // Builds the store from the tower's tensors `arrays` (after the tower's renaming), its table of expected
    // names and shapes, the model folder (where "quantization.json" is looked for) and the working type
    // (bfloat16 or float32). Throws EmbeddingError when the quantisation description names a tensor that
    // is not expected, when the names of `arrays` are not exactly the expected ones (with the scales and
    // biases of the quantised weights), or when a tensor breaks the invariants above (its message names
    // it); the quantisation description's own errors are passed on. `products` names the expected matrices
    // that the tower only multiplies by, through linear(), and `tables` those it only looks rows up in,
    // through embedding().
    WeightStore(const std::map<std::string, StoredTensor>& arrays,
                const std::map<std::string, Shape>& expected, const std::filesystem::path& directory,
                c10::ScalarType dtype, const std::set<std::string>& products = {},
                const std::set<std::string>& tables = {});
    // The same with the quantisation description given rather than read from a folder: a tower whose
    // weights are never quantised gives none.
    WeightStore(const std::map<std::string, StoredTensor>& arrays,
                const std::map<std::string, Shape>& expected,
                std::optional<QuantizationMetadata> quantization, c10::ScalarType dtype,
                const std::set<std::string>& products = {}, const std::set<std::string>& tables = {});

    // The names of the two-dimensional tensors of a table of expected shapes.
    static std::set<std::string> matrices(const std::map<std::string, Shape>& expected);

    // Every stored tensor by name, scales and biases of quantised weights included, packed matrices not.
    const std::unordered_map<std::string, at::Tensor>& values() const { return values_; }
    // The tensor `name`; requires a name of the expected table (or a quantised weight's scales or biases)
    // that is not held packed. Throws std::out_of_range otherwise.
    const at::Tensor& value(const std::string& name) const;
    const std::optional<QuantizationMetadata>& quantization() const { return quantization_; }
    c10::ScalarType dtype() const { return dtype_; }
    // True when `name` is held in quantised form.
    bool isQuantized(const std::string& name) const;
    // True when `name` is held packed for the product kernels.
    bool isPacked(const std::string& name) const {
        return plans_.count(name) != 0 && values_.count(name) == 0;
    }
    // How the store multiplies by the matrix `name`: every two-dimensional expected tensor has a plan but
    // the tables kept in another type than `dtype`. Throws std::out_of_range for any other name.
    const ProductPlan& plan(const std::string& name) const;

    // x [..., c] times the transposed weight `name` of expected shape [r, c] -> [..., r], no bias, through
    // its plan; x must be of type `dtype`.
    at::Tensor linear(const at::Tensor& x, const std::string& name) const;
    // The rows of the table `name` [vocabulary, c] at the integer `ids` (any shape) -> ids' shape + [c], type
    // `dtype`. Of a quantised table only the looked-up rows are dequantised.
    at::Tensor embedding(const at::Tensor& ids, const std::string& name) const;

  private:
    std::unordered_map<std::string, at::Tensor> values_;
    std::unordered_map<std::string, ProductPlan> plans_;
    std::optional<QuantizationMetadata> quantization_;
    c10::ScalarType dtype_;
};

}  // namespace nimbret
