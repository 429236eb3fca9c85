/*
 * Exercises the loading and multiplying of stored weights. Most tests assemble a map of named
 * tensors, may write a quantization.json into a temporary folder, and then construct a store from
 * both together with the shapes the model expects. The constructor reads the description, so the
 * file has to be written before it runs, and refusals are checked as exceptions thrown from it.
 * Products are compared with a reference matrix within rounding bounds, while row lookups must
 * match bit for bit. One test leaves the store out and drives the product plans directly, route by
 * route.
 */
#include "EmbeddingGemma2/weights/WeightStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/RoundingBounds.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::expectEmbeddingError;
using testsupport::TemporaryFolder;
using Arrays = std::map<std::string, StoredTensor>;
using Expected = std::map<std::string, WeightStore::Shape>;
using Route = ProductPlan::Route;

// Supplies a small matrix and norm, their expected shapes and a folder of their own to each test.
// The folder holds no quantization.json until describe() is called, and that absence is what makes
// a store treat its weights as plain.
class WeightStoreTest : public ::testing::Test {
  protected:
    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // store built on the next line reads the whole file. Opening it truncates, so a later call in
    // the same test replaces the earlier description.
    void describe(const nlohmann::json& description) {
        std::ofstream(folder / "quantization.json") << description.dump();
    }
    // Builds a description the store accepts for `bits` of 4 or 8; the refusal tests start from it
    // and spoil one thing. The shapes are those of the full matrices, not of the packed words, and
    // the group size must stay equal to the one quantisedArrays() passes to quantize().
    nlohmann::json description(int bits, nlohmann::json shapes) {
        return {{"version", 1}, {"mode", "affine"}, {"bits", bits}, {"groupSize", 64}, {"shapes", shapes}};
    }
    // A matrix "m.weight" [64, 128] quantised at `bits`, and an unquantised norm.
    Arrays quantisedArrays(int bits, at::ScalarType scaleType = at::kFloat) {
        // Groups of 64 split the 128 columns in two, so scales and biases are [64, 2]. The words
        // are [64, 16] at 4 bits and [64, 32] at 8. The scales and biases come out in `scaleType`,
        // which lets a test store them as bfloat16.
        const auto q = quantize(matrix.to(scaleType), bits, 64);
        // The packed matrix has to go through words(), not of(): the store refuses the same
        // integers when they are not marked as words.
        return {{"m.weight", StoredTensor::words(q.words)},
                {"m.weight.scales", StoredTensor::of(q.scales)},
                {"m.weight.biases", StoredTensor::of(q.biases)},
                {"n.weight", StoredTensor::of(at::ones({128}))}};
    }

    TemporaryFolder folder;
    // The values are random, so expected results are derived from this same tensor rather than
    // written as constants.
    at::Tensor matrix = at::randn({64, 128});
    // Lists full shapes, also for a quantised matrix. The scales and biases are absent here
    // because the store expects them on the strength of the description alone.
    Expected expected{{"m.weight", {64, 128}}, {"n.weight", {128}}};
};

// No description is written here, so quantization() stays empty and the working type passed to the
// constructor decides what value() returns.
TEST_F(WeightStoreTest, WithoutDescriptionEveryWeightIsPlainAndConverted) {
    const Arrays arrays{{"m.weight", StoredTensor::of(matrix.to(at::kBFloat16))},
                        {"n.weight", StoredTensor::of(at::ones({128}))}};
    const WeightStore f32(arrays, expected, folder.path(), at::kFloat);
    EXPECT_FALSE(f32.quantization());
    EXPECT_EQ(f32.value("m.weight").scalar_type(), at::kFloat);
    const WeightStore bf16(arrays, expected, folder.path(), at::kBFloat16);
    EXPECT_EQ(bf16.value("n.weight").scalar_type(), at::kBFloat16);
    const auto x = at::randn({3, 128});
    // The reference is the matrix rounded to bfloat16, since that rounding happened when it was
    // stored. Widening it to float afterwards is exact and brings back none of the lost digits.
    EXPECT_TRUE(rounding::isProduct(f32.linear(x, "m.weight"), x, matrix.to(at::kBFloat16), at::kFloat));
    // Ids of shape [1, 3] give rows of shape [1, 3, 128]. Id 63 is the last row of the table and
    // sits at position [0][2]; a lookup does no arithmetic, so exact equality is required.
    const auto ids = at::tensor({3, 0, 63}, at::kLong).view({1, 3});
    const auto rows = f32.embedding(ids, "m.weight");
    EXPECT_EQ(rows.sizes().vec(), (std::vector<std::int64_t>{1, 3, 128}));
    EXPECT_TRUE(rows[0][2].equal(f32.value("m.weight")[63]));
    // A table kept in its stored bfloat16 gives the same rows, in floats.
    const WeightStore tables(arrays, expected, folder.path(), at::kFloat, {}, {"m.weight"});
    EXPECT_EQ(tables.value("m.weight").scalar_type(), at::kBFloat16);
    EXPECT_TRUE(tables.embedding(ids, "m.weight").equal(rows));
}

// The fifth constructor argument names the matrices used for products. Without it a bfloat16 store
// keeps them plain; with it they are packed only if the processor has fast bfloat16 products, so
// the expectations follow fastBFloat16Products() and hold on either kind of machine.
TEST_F(WeightStoreTest, ABFloat16StoreHoldsItsProductMatricesPackedWhereTheKernelsAreFast) {
    const Arrays arrays{{"m.weight", StoredTensor::of(matrix)},
                        {"n.weight", StoredTensor::of(at::ones({128}))}};
    const WeightStore plain(arrays, expected, folder.path(), at::kBFloat16);
    const WeightStore packed(arrays, expected, folder.path(), at::kBFloat16, WeightStore::matrices(expected));
    EXPECT_EQ(WeightStore::matrices(expected), std::set<std::string>{"m.weight"});
    EXPECT_FALSE(plain.isPacked("m.weight"));
    EXPECT_EQ(plain.plan("m.weight").route(), Route::plain);
    EXPECT_EQ(packed.isPacked("m.weight"), fastBFloat16Products());
    EXPECT_EQ(packed.plan("m.weight").route(), fastBFloat16Products() ? Route::packed : Route::plain);
    // The one-dimensional norm is not a matrix, so it has no plan and asking for one throws.
    EXPECT_THROW(packed.plan("n.weight"), std::out_of_range);
    EXPECT_FALSE(packed.isPacked("n.weight"));
    // A packed matrix is held only in its packed form: value() throws for it and values() does not
    // list it. Code that needs the raw tensor must therefore leave the name out of the product
    // matrices.
    if (packed.isPacked("m.weight")) {
        EXPECT_THROW(packed.value("m.weight"), std::out_of_range);
        EXPECT_EQ(packed.values().count("m.weight"), 0u);
    }
    const auto x = at::randn({2, 7, 128}).to(at::kBFloat16);
    const auto y = packed.linear(x, "m.weight");
    // The product runs over the last dimension and keeps the leading ones: [2, 7, 128] times the
    // transpose of [64, 128] gives [2, 7, 64].
    EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{2, 7, 64}));
    EXPECT_TRUE(rounding::isProduct(y, x, matrix.to(at::kBFloat16), at::kBFloat16));
    EXPECT_TRUE(rounding::isProduct(plain.linear(x, "m.weight"), x, matrix.to(at::kBFloat16), at::kBFloat16));
    // A float32 store holds its product matrices in panels, in the type they are stored in, and multiplies
    // by their exact values.
    for (const auto stored : {at::kBFloat16, at::kFloat}) {
        const Arrays typed{{"m.weight", StoredTensor::of(matrix.to(stored))},
                           {"n.weight", StoredTensor::of(at::ones({128}))}};
        const WeightStore f32(typed, expected, folder.path(), at::kFloat, WeightStore::matrices(expected));
        // Unlike the bfloat16 store above, this holds on every processor: the float32 route to
        // panels does not depend on fastBFloat16Products().
        EXPECT_TRUE(f32.isPacked("m.weight"));
        EXPECT_EQ(f32.plan("m.weight").route(), Route::panels);
        EXPECT_THROW(f32.value("m.weight"), std::out_of_range);
        const auto z = at::randn({3, 128});
        // Rounding to the stored type first keeps the reference equal to what the store was given;
        // for bfloat16 the original matrix would differ from it by more than a float product's
        // error.
        EXPECT_TRUE(
            rounding::isProduct(f32.linear(z, "m.weight"), z, matrix.to(stored).to(at::kFloat), at::kFloat));
    }
}

// Runs the same checks at both bit counts, with the description rewritten on each pass because it
// has to agree with the packed words.
TEST_F(WeightStoreTest, QuantisedWeightsStayPackedAndMatchTheirDequantisedValues) {
    for (int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        describe(description(bits, {{"m.weight", {64, 128}}}));
        const auto arrays = quantisedArrays(bits, at::kBFloat16);
        // The matrix is named for packing here, yet a quantised one is not packed: it keeps its
        // words and is expanded for the product, which is why value() still returns it below.
        const WeightStore store(arrays, expected, folder.path(), at::kFloat, WeightStore::matrices(expected));
        ASSERT_TRUE(store.quantization());
        EXPECT_FALSE(store.isPacked("m.weight"));
        EXPECT_EQ(store.plan("m.weight").route(), Route::expandedPlain);
        // A bfloat16 store expands into the kernels' blocked layout where they read one for the shape.
        const WeightStore bf16(arrays, expected, folder.path(), at::kBFloat16);
        EXPECT_EQ(bf16.plan("m.weight").route(),
                  PrepackedMatrix::blockedLayout(64, 128) ? Route::expandedBlocked : Route::expandedPlain);
        EXPECT_EQ(store.quantization()->bits, bits);
        EXPECT_TRUE(store.isQuantized("m.weight"));
        EXPECT_FALSE(store.isQuantized("n.weight"));
        // Each 32-bit word holds 32 / bits values, so 128 columns take 16 words at 4 bits and 32
        // at 8.
        EXPECT_EQ(store.value("m.weight").sizes().vec(), (std::vector<std::int64_t>{64, 128 * bits / 32}));
        EXPECT_EQ(store.value("m.weight.scales").scalar_type(), at::kFloat);  // converted from bfloat16
        // Expands the very tensors the store holds, so the reference contains the quantisation
        // error and the comparisons below measure only the arithmetic of the product and the
        // lookup.
        const auto full = dequantize(store.value("m.weight"), store.value("m.weight.scales"),
                                     store.value("m.weight.biases"), bits, 64, at::kFloat);
        const auto x = at::randn({2, 5, 128});
        // The product expands the matrix in floats of its own, perhaps fusing the multiply and the add.
        EXPECT_TRUE(rounding::isProduct(store.linear(x, "m.weight"), x, full, at::kFloat,
                                        2 * rounding::unitRoundoff(at::kFloat)));
        // Id 5 appears twice to show that repeated ids are allowed. The view makes the ids [2, 2],
        // so rows[0][0] is row 5 and rows[1][1] is row 60, both exactly equal to the expanded
        // matrix.
        const auto ids = at::tensor({5, 5, 1, 60}, at::kLong).view({2, 2});
        const auto rows = store.embedding(ids, "m.weight");
        EXPECT_EQ(rows.sizes().vec(), (std::vector<std::int64_t>{2, 2, 128}));
        EXPECT_TRUE(rows[1][1].equal(full[60]));
        EXPECT_TRUE(rows[0][0].equal(full[5]));
    }
}

// Each plan the store may hold a matrix in, on the inputs of its working type: a matrix of bfloat16 values
// (so that every route holds the same ones) or its 4-bit form, in blocks of rows that are a multiple of 16
// or not, a single panel cut short, and the text model's widest matrix by a typed query's rows. The plans
// this processor has no kernels for are not built; the processor-route tests build them on the other route.
TEST(ProductPlanTest, EveryPlanIsTheProductWithItsMatrix) {
    // Pairs a route with the type of the input and of the result. Plain and expandedPlain appear
    // in both types, the other routes in the single type they are used with.
    struct Plan {
        Route route;
        at::ScalarType type;
    };
    constexpr Plan kPlans[] = {{Route::packed, at::kBFloat16},
                               {Route::panels, at::kFloat},
                               {Route::plain, at::kFloat},
                               {Route::plain, at::kBFloat16},
                               {Route::expandedBlocked, at::kBFloat16},
                               {Route::expandedPlain, at::kFloat},
                               {Route::expandedPlain, at::kBFloat16}};
    struct Shape {
        std::int64_t rows, columns;
        std::vector<std::int64_t> input;
    };
    // The last entry of each input equals the columns of its matrix. 64 and 2048 rows divide by
    // 16, while 37 leaves 5 rows over and 100 leaves 4, which exercises the incomplete last block.
    const Shape shapes[] = {
        {64, 128, {16, 128}}, {37, 64, {5, 64}}, {100, 192, {2, 20, 192}}, {2048, 512, {1, 16, 512}}};
    // A fixed seed makes a failing shape and route repeatable.
    at::manual_seed(13);
    for (const Shape& shape : shapes) {
        const at::Tensor values = at::randn({shape.rows, shape.columns}).to(at::kBFloat16);
        // One quantised form and its expansion serve both expanded routes. They are compared with
        // `expanded`, not with `values`, because 4 bits cannot represent the original matrix.
        const QuantizedMatrix q = quantize(values, 4, 64);
        const at::Tensor expanded = dequantize(q.words, q.scales, q.biases, 4, 64, at::kFloat);
        for (const auto& [route, type] : kPlans) {
            SCOPED_TRACE(::testing::Message() << shape.rows << "x" << shape.columns << ", route "
                                              << static_cast<int>(route) << ", " << c10::toString(type));
            std::optional<ProductPlan> plan;
            // Each route has its own factory. An optional is needed because packed() yields
            // nothing on a processor without fast bfloat16 products; the loop then moves on to the
            // next plan.
            switch (route) {
                case Route::packed:
                    plan = ProductPlan::packed(values);
                    EXPECT_EQ(plan.has_value(), fastBFloat16Products());
                    break;
                case Route::panels:
                    plan = ProductPlan::panels(values);
                    break;
                case Route::plain:
                    plan = ProductPlan::plain(values.to(type));
                    break;
                case Route::expandedBlocked:
                    plan = ProductPlan::expandedBlocked(q, 4, 64);
                    break;
                case Route::expandedPlain:
                    // No type is passed: the same plan serves float and bfloat16 inputs, and the
                    // type of x decides the type of the result.
                    plan = ProductPlan::expandedPlain(q, 4, 64);
                    break;
            }
            if (!plan) continue;
            EXPECT_EQ(plan->route(), route);
            EXPECT_EQ(plan->rows(), shape.rows);
            EXPECT_EQ(plan->columns(), shape.columns);
            const bool quantised = route == Route::expandedBlocked || route == Route::expandedPlain;
            const at::Tensor x = at::randn(shape.input).to(type);
            const at::Tensor y = plan->times(x);
            // Only the last dimension changes, from columns to rows: {2, 20, 192} through the
            // 100-row matrix gives {2, 20, 100}.
            auto outShape = shape.input;
            outShape.back() = shape.rows;
            EXPECT_EQ(y.sizes().vec(), outShape);
            EXPECT_EQ(y.scalar_type(), type);
            EXPECT_TRUE(y.is_contiguous());
            // Expanding rounds as well, so the quantised routes get an additional allowance for
            // it; the others get none.
            EXPECT_TRUE(rounding::isProduct(y, x, quantised ? expanded : values.to(at::kFloat), type,
                                            quantised ? rounding::expansionError(type) : 0));
            // An input one column too wide has to be refused before any kernel reads by the
            // matrix's own width.
            EXPECT_THROW(plan->times(at::randn({2, shape.columns + 1}).to(type)), std::invalid_argument);
        }
    }
}

TEST_F(WeightStoreTest, PackedShapesFollowTheBitCount) {
    // [1536, 6144] is held as [1536, 768] words at 4 bits and [1536, 1536] at 8, scales [1536, 96].
    const Expected big{{"w.weight", {1536, 6144}}};
    // The widths follow from 6144 * 4 / 32 = 768 and 6144 * 8 / 32 = 1536 words, and from 6144 /
    // 64 = 96 groups. Zeros are enough, as only shapes and types are checked.
    for (int bits : {4, 8}) {
        describe(description(bits, {{"w.weight", {1536, 6144}}}));
        const Arrays arrays{{"w.weight", StoredTensor::words(at::zeros({1536, 6144 * bits / 32}, at::kInt))},
                            {"w.weight.scales", StoredTensor::of(at::ones({1536, 96}, at::kBFloat16))},
                            {"w.weight.biases", StoredTensor::of(at::zeros({1536, 96}, at::kBFloat16))}};
        const WeightStore store(arrays, big, folder.path(), at::kBFloat16);
        EXPECT_EQ(store.value("w.weight").size(1), bits == 4 ? 768 : 1536);
        // Held as floats also in a bfloat16 store, so that no product converts them per call.
        EXPECT_EQ(store.value("w.weight.scales").scalar_type(), at::kFloat);
        EXPECT_EQ(store.value("w.weight.biases").scalar_type(), at::kFloat);
    }
}

// The arrays are valid throughout, so each refusal comes from the description alone. Every pass
// starts from a good description and replaces a single key, which shows that each value is checked
// by itself, an empty list of shapes included.
TEST_F(WeightStoreTest, RefusesUnsupportedDescriptions) {
    const auto arrays = quantisedArrays(4);
    std::vector<std::pair<const char*, nlohmann::json>> cases;
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, nlohmann::json>>{{"bits", 2},
                                                             {"groupSize", 32},
                                                             {"mode", "mxfp4"},
                                                             {"version", 2},
                                                             {"shapes", nlohmann::json::object()}}) {
        auto d = description(4, {{"m.weight", {64, 128}}});
        d[key] = value;
        SCOPED_TRACE(key);
        describe(d);
        expectEmbeddingError([&] { WeightStore(arrays, expected, folder.path(), at::kFloat); },
                             "Unsupported quantization metadata");
    }
    // An absent key and broken JSON fail earlier, while the file is being decoded, and so raise a
    // DecodingError instead of the metadata message.
    auto missing = description(4, {{"m.weight", {64, 128}}});
    missing.erase("groupSize");
    describe(missing);
    EXPECT_THROW(WeightStore(arrays, expected, folder.path(), at::kFloat), json::DecodingError);
    std::ofstream(folder / "quantization.json") << "{";
    EXPECT_THROW(WeightStore(arrays, expected, folder.path(), at::kFloat), json::DecodingError);
}

// Each case starts from arrays, description and expected shapes that agree, then edits one of
// them. The message tells which check fired: the set of names, a plain tensor, the packed words,
// or the scales and biases.
TEST_F(WeightStoreTest, RefusesTensorsThatDoNotFit) {
    struct Case {
        const char* what;
        std::function<void(Arrays&, nlohmann::json&, Expected&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"description names an unknown tensor",
         [](auto&, auto& d, auto&) {
             d["shapes"]["vision.weight"] = {64, 64};
         },
         "Unknown quantized tensors"},
        {"one extra tensor",
         [](auto& a, auto&, auto&) { a.emplace("extra", StoredTensor::of(at::zeros({1}))); },
         "Weight keys mismatch"},
        {"biases missing", [](auto& a, auto&, auto&) { a.erase("m.weight.biases"); }, "Weight keys mismatch"},
        {"expected tensor missing", [](auto& a, auto&, auto&) { a.erase("n.weight"); },
         "Weight keys mismatch"},
        {"float16 tensor",
         [](auto& a, auto&, auto&) {
             a.insert_or_assign("n.weight", StoredTensor::of(at::ones({128}, at::kHalf)));
         },
         "Invalid tensor shape/precision: n.weight"},
        {"plain tensor of another shape",
         [](auto& a, auto&, auto&) { a.insert_or_assign("n.weight", StoredTensor::of(at::ones({127}))); },
         "Invalid tensor shape/precision: n.weight"},
        {"recorded shape differs",
         [](auto&, auto& d, auto&) {
             // At 4 bits a recorded width of 64 calls for 8 words per row, but the tensor has 16,
             // and the model expects 128 columns.
             d["shapes"]["m.weight"] = {64, 64};
         },
         "Invalid packed tensor: m.weight"},
        {"packed words not uint32",
         [](auto& a, auto&, auto&) {
             // Same integers and same shape; only the marking as words is lost.
             a.insert_or_assign("m.weight", StoredTensor::of(a.at("m.weight").values));
         },
         "Invalid packed tensor: m.weight"},
        {"packed words of another width",
         [](auto& a, auto&, auto&) {
             // Eight words per row hold 64 values of 4 bits, half of the 128 columns.
             a.insert_or_assign("m.weight", StoredTensor::words(at::zeros({64, 8}, at::kInt)));
         },
         "Invalid packed tensor: m.weight"},
        {"columns not a multiple of the group",
         [](auto& a, auto& d, auto& e) {
             // All three shapes are changed together: 96 * 4 / 32 = 12 words is a consistent
             // width, which leaves the group as the culprit, since 96 columns are one and a half
             // groups of 64.
             e["m.weight"] = {64, 96};
             d["shapes"]["m.weight"] = {64, 96};
             a.insert_or_assign("m.weight", StoredTensor::words(at::zeros({64, 12}, at::kInt)));
         },
         "Invalid packed tensor: m.weight"},
        {"one-dimensional quantised tensor", [](auto&, auto& d, auto&) { d["shapes"]["n.weight"] = {128}; },
         "Weight keys mismatch"},
        {"scales of another shape",
         [](auto& a, auto&, auto&) {
             // 128 columns in groups of 64 need two scales per row, not one.
             a.insert_or_assign("m.weight.scales", StoredTensor::of(at::ones({64, 1})));
         },
         "Invalid quantization scales/biases: m.weight"},
        {"biases in float16",
         [](auto& a, auto&, auto&) {
             // The shape [64, 2] is right here, so the type alone causes the refusal.
             a.insert_or_assign("m.weight.biases", StoredTensor::of(at::ones({64, 2}, at::kHalf)));
         },
         "Invalid quantization scales/biases: m.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies for each case keep one edit from leaking into the next. The description is
        // written only after the edit, because the store reads the file and not `d`.
        auto arrays = quantisedArrays(4);
        auto d = description(4, {{"m.weight", {64, 128}}});
        auto e = expected;
        c.edit(arrays, d, e);
        describe(d);
        expectEmbeddingError([&] { WeightStore(arrays, e, folder.path(), at::kFloat); }, c.message);
    }
    // A one-dimensional tensor listed with its scales and biases is still not a packed matrix.
    auto arrays = quantisedArrays(4);
    // Supplying these two tensors satisfies the check of the names, which stops the similar case
    // in the table above, so the store gets as far as checking the dimensions of n.weight itself.
    arrays.emplace("n.weight.scales", StoredTensor::of(at::ones({128, 2})));
    arrays.emplace("n.weight.biases", StoredTensor::of(at::ones({128, 2})));
    describe(description(4, {{"m.weight", {64, 128}}, {"n.weight", {128}}}));
    expectEmbeddingError([&] { WeightStore(arrays, expected, folder.path(), at::kFloat); },
                         "Invalid packed tensor: n.weight");
}

}  // namespace
}  // namespace nimbret
