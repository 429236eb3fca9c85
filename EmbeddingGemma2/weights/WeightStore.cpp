/*
 * Checks a tower's tensors against its expected table, copies them into memory of its own and
 * chooses for each matrix how it will be multiplied. The constructor first settles the set of
 * names, then handles each weight as held for products, kept as a narrow table, plain or
 * quantised. The outcome lives in two maps: `values_` for tensors that can be read and `plans_`
 * for matrices to multiply by. A matrix may be in both or in just one, and value(), linear() and
 * embedding() succeed or throw accordingly.
 */
#include "EmbeddingGemma2/weights/WeightStore.h"

#include <set>
#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"

namespace nimbret {

namespace {

bool isFloatingWeight(const StoredTensor& stored) {
    return stored.type == ElementType::bfloat16 || stored.type == ElementType::float32;
}

// An owned copy in `dtype`, so that no stored tensor keeps the weights file mapped.
at::Tensor owned(const at::Tensor& tensor, c10::ScalarType dtype) {
    return tensor.to(dtype, /*non_blocking=*/false, /*copy=*/true).contiguous();
}

}  // namespace

WeightStore::WeightStore(const std::map<std::string, StoredTensor>& arrays,
                         const std::map<std::string, Shape>& expected, const std::filesystem::path& directory,
                         c10::ScalarType dtype, const std::set<std::string>& products,
                         const std::set<std::string>& tables)
    : WeightStore(arrays, expected, QuantizationMetadata::read(directory), dtype, products, tables) {}

WeightStore::WeightStore(const std::map<std::string, StoredTensor>& arrays,
                         const std::map<std::string, Shape>& expected,
                         std::optional<QuantizationMetadata> quantization, c10::ScalarType dtype,
                         const std::set<std::string>& products, const std::set<std::string>& tables)
    : quantization_(std::move(quantization)), dtype_(dtype) {
    if (dtype != at::kBFloat16 && dtype != at::kFloat) {
        throw std::invalid_argument("the working type is bfloat16 or float32");
    }
    TensorMemory::install();
    c10::InferenceMode inference;

    // A quantised weight N needs three entries, N, N.scales and N.biases; any other weight needs
    // one.
    std::set<std::string> required;
    for (const auto& [name, shape] : expected) required.insert(name);
    if (quantization_) {
        for (const auto& [name, shape] : quantization_->shapes) {
            if (!expected.count(name)) throw EmbeddingError::invalid("Unknown quantized tensors");
            required.insert(name + ".scales");
            required.insert(name + ".biases");
        }
    }
    // Equal counts together with every given name being required make the two sets equal. The at()
    // lookups further down rely on that.
    if (arrays.size() != required.size()) throw EmbeddingError::invalid("Weight keys mismatch");
    for (const auto& [name, stored] : arrays) {
        if (!required.count(name)) throw EmbeddingError::invalid("Weight keys mismatch");
    }

    for (const auto& [name, shape] : expected) {
        const StoredTensor& stored = arrays.at(name);
        if (!isQuantized(name)) {
            if (stored.values.sizes().vec() != shape || !isFloatingWeight(stored)) {
                throw EmbeddingError::invalid("Invalid tensor shape/precision: " + name);
            }
            if (products.count(name) != 0) {
                // A matrix held this way gets a plan but no entry in `values_`, which is what
                // isPacked() tests, so value() throws for it from then on. When there is no such
                // layout, the code falls through to the plain copy.
                if (std::optional<ProductPlan> held = ProductPlan::held(stored.values, dtype)) {
                    plans_.emplace(name, std::move(*held));
                    continue;
                }
            }
            // Such a table stays narrow and gets no plan, so linear() refuses it; embedding()
            // widens the rows it picks.
            if (tables.count(name) != 0 && dtype == at::kFloat && stored.type == ElementType::bfloat16) {
                values_.emplace(name, owned(stored.values, at::kBFloat16));
                continue;
            }
            at::Tensor value = owned(stored.values, dtype);
            // The plan is made first because the move on the next line empties `value`.
            if (value.dim() == 2) plans_.emplace(name, ProductPlan::plain(value));
            values_.emplace(name, std::move(value));
            continue;
        }
        const auto& recorded = quantization_->shapes.at(name);
        const std::int64_t bits = quantization_->bits;
        const std::int64_t group = quantization_->groupSize;
        // For an expected shape of [512, 768] at 4 bits, each row packs into 768 * 4 / 32 = 96
        // words, so the stored shape must be [512, 96]; at 8 bits it is [512, 192]. With groups of
        // 64, scales and biases are each [512, 12].
        if (recorded != shape || shape.size() != 2 || shape[1] % group != 0 ||
            stored.values.sizes().vec() != Shape{shape[0], shape[1] * bits / 32} ||
            stored.type != ElementType::uint32) {
            throw EmbeddingError::invalid("Invalid packed tensor: " + name);
        }
        values_.emplace(name, owned(stored.values, at::kInt));
        for (const char* suffix : {".scales", ".biases"}) {
            const StoredTensor& part = arrays.at(name + suffix);
            if (part.values.sizes().vec() != Shape{shape[0], shape[1] / group} || !isFloatingWeight(part)) {
                throw EmbeddingError::invalid("Invalid quantization scales/biases: " + name);
            }
            // In 32-bit floats whatever the working type: every stored value is exact in them, and the
            // quantised products read them as floats, which would otherwise be a conversion per call.
            values_.emplace(name + suffix, owned(part.values, at::kFloat));
        }
        // Built only after the loop above has stored both parts, since it looks them up in
        // `values_`.
        const QuantizedMatrix matrix{values_.at(name), values_.at(name + ".scales"),
                                     values_.at(name + ".biases")};
        plans_.emplace(
            name, ProductPlan::quantized(matrix, static_cast<int>(bits), static_cast<int>(group), dtype));
    }
}

// Suits a tower that uses its matrices for nothing but products. Tensors with one or three
// dimensions, such as norm weights, are left out and stay readable through value().
std::set<std::string> WeightStore::matrices(const std::map<std::string, Shape>& expected) {
    std::set<std::string> names;
    for (const auto& [name, shape] : expected)
        if (shape.size() == 2) names.insert(name);
    return names;
}

const at::Tensor& WeightStore::value(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) {
        // Separates a matrix that exists but cannot be read as a plain tensor from a name the
        // store does not have.
        throw std::out_of_range(isPacked(name) ? "the weight " + name + " is held packed for products"
                                               : "no weight named " + name);
    }
    return it->second;
}

bool WeightStore::isQuantized(const std::string& name) const {
    return quantization_ && quantization_->shapes.count(name) != 0;
}

const ProductPlan& WeightStore::plan(const std::string& name) const {
    const auto it = plans_.find(name);
    if (it == plans_.end()) throw std::out_of_range("no matrix named " + name + " to multiply by");
    return it->second;
}

at::Tensor WeightStore::linear(const at::Tensor& x, const std::string& name) const {
    return plan(name).times(x);
}

// The ids are flattened for the lookup and their shape is put back at the end: ids of shape [2, 5]
// select 10 rows, returned as [2, 5, c].
at::Tensor WeightStore::embedding(const at::Tensor& ids, const std::string& name) const {
    const auto flat = ids.reshape({-1}).to(at::kLong);
    auto shape = ids.sizes().vec();
    if (!isQuantized(name)) {
        const auto& table = value(name);
        shape.push_back(table.size(1));
        // The conversion widens a table kept in bfloat16 by a float store, and touches only the
        // selected rows.
        return table.index_select(0, flat).to(dtype_).view(shape);
    }
    const int bits = static_cast<int>(quantization_->bits);
    const int group = static_cast<int>(quantization_->groupSize);
    // The same rows are taken from the words, scales and biases, so each row is dequantised with
    // its own parameters.
    const auto rows =
        dequantize(value(name).index_select(0, flat), value(name + ".scales").index_select(0, flat),
                   value(name + ".biases").index_select(0, flat), bits, group, dtype_);
    // The width comes from the recorded shape because the packed tensor's second size counts
    // words, for example 96 instead of 768 columns.
    shape.push_back(quantization_->shapes.at(name)[1]);
    return rows.view(shape);
}

}  // namespace nimbret
