#include "EmbeddingGemma2/vision/VisionModel.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "VisionModelReference.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/RaisableWork.h"
#include "support/TemporaryFolder.h"
#include "support/VisionCheckpoint.h"

namespace nimbret {
namespace {

using testsupport::CheckpointFolder;
using testsupport::TemporaryFolder;

VisionModel tinyTower(const VisionDimensions& d, const std::map<std::string, at::Tensor>& weights,
                      c10::ScalarType dtype, const TemporaryFolder& folder) {
    std::map<std::string, StoredTensor> arrays;
    for (const auto& [name, tensor] : weights) arrays.emplace(name, StoredTensor::of(tensor));
    return VisionModel(d, WeightStore(arrays, visionTensorShapes(d), folder.path(), dtype), dtype);
}

// A prepared picture of width × height pixels (multiples of 48) with random patch values, laid out as
// ImageProcessor.prepare lays it out; the budget's padding slots hold `padding` and position −1.
PreparedImage randomPrepared(std::int64_t width, std::int64_t height, std::int64_t budget, std::uint64_t seed,
                             float padding = 0.0f) {
    PreparedImage image;
    image.width = width;
    image.height = height;
    image.maxSoftTokens = budget;
    image.pixels.assign(budget * 9 * 768, padding);
    image.positions.assign(budget * 9 * 2, -1);
    std::uint64_t state = seed;
    const std::int64_t columns = width / 16;
    for (std::int64_t p = 0; p < image.patchCount(); ++p) {
        image.positions[2 * p] = std::int32_t(p % columns);
        image.positions[2 * p + 1] = std::int32_t(p / columns);
        for (std::int64_t i = 0; i < 768; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            image.pixels[p * 768 + i] = float(state >> 40) / float(1 << 24);
        }
    }
    return image;
}

TEST(VisionModelTest, TinyTowerMatchesNaiveReference) {
    TemporaryFolder folder;
    const VisionDimensions d = testsupport::tinyVisionDimensions();
    const auto weights = testsupport::randomVisionWeights(d, 7);
    const VisionModel tower = tinyTower(d, weights, at::kFloat, folder);
    const testsupport::VisionReference reference(d, weights);
    // Wider than tall and taller than wide, so that columns and rows cannot be mixed up unnoticed.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{144, 96}, {96, 144}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const PreparedImage image = randomPrepared(w, h, 70, 3);
        const at::Tensor out = tower.forward(image);
        ASSERT_EQ(out.scalar_type(), at::kFloat);
        ASSERT_EQ(out.sizes(), (at::IntArrayRef{image.softTokenCount(), d.output}));
        const std::vector<double> expected = reference.forward(image);
        const at::Tensor flat = out.contiguous().view({-1});
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR(flat[std::int64_t(i)].item<double>(), expected[i], 2e-4) << "value " << i;
        }
    }
}

// A pass of background work that is raised (someone waits for it) moves its layers to normal threads: it
// computes what the pass computes where it began.
TEST(VisionModelTest, ARaisedPassComputesTheSameOnTheThreadsItMovesTo) {
    TemporaryFolder folder;
    const VisionDimensions d = testsupport::tinyVisionDimensions();
    const VisionModel tower = tinyTower(d, testsupport::randomVisionWeights(d, 5), at::kFloat, folder);
    const PreparedImage image = randomPrepared(144, 96, 70, 9);
    const at::Tensor here = tower.forward(image);
    auto raised = std::make_shared<RaisableWork>();
    raised->raise();
    auto binding = RaisableWork::current.bind(raised);
    const at::Tensor moved =
        spawn([&] { return tower.forward(image); }, JobOptions{.threadClass = ThreadClass::background})
            .value();
    EXPECT_TRUE(at::allclose(here, moved, 1e-5, 1e-6));
}

TEST(VisionModelTest, PaddingSlotsAreIgnored) {
    TemporaryFolder folder;
    const VisionDimensions d = testsupport::tinyVisionDimensions();
    const VisionModel tower = tinyTower(d, testsupport::randomVisionWeights(d, 11), at::kFloat, folder);
    const PreparedImage clean = randomPrepared(96, 96, 70, 5);
    PreparedImage noisy = randomPrepared(96, 96, 70, 5, 0.75f);
    for (std::size_t i = 2 * clean.patchCount(); i < noisy.positions.size(); ++i) noisy.positions[i] = 9;
    EXPECT_TRUE(at::equal(tower.forward(clean), tower.forward(noisy)));
}

TEST(VisionModelTest, SoftTokenCountsOfLargeGrids) {
    TemporaryFolder folder;
    VisionDimensions d = testsupport::tinyVisionDimensions();
    d.layers = 1;
    d.positions = 840;  // the largest grid index that occurs is 839
    const VisionModel tower = tinyTower(d, testsupport::randomVisionWeights(d, 13), at::kFloat, folder);
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {768, 768, 256}, {1056, 576, 264}, {13440, 48, 280}};
    for (const auto& [w, h, tokens] : cases) {
        const at::Tensor out = tower.forward(randomPrepared(w, h, 280, 1));
        EXPECT_EQ(out.sizes(), (at::IntArrayRef{tokens, d.output})) << w << "x" << h;
        EXPECT_TRUE(at::isfinite(out).all().item<bool>());
    }
}

TEST(VisionModelTest, BfloatTowerFollowsTheFloatTower) {
    TemporaryFolder folder;
    const VisionDimensions d = testsupport::tinyVisionDimensions();
    const auto weights = testsupport::randomVisionWeights(d, 17);
    const PreparedImage image = randomPrepared(144, 144, 70, 9);
    const at::Tensor exact = tinyTower(d, weights, at::kFloat, folder).forward(image);
    const at::Tensor half = tinyTower(d, weights, at::kBFloat16, folder).forward(image);
    EXPECT_EQ(half.scalar_type(), at::kBFloat16);
    // Measured against the size of the output: bfloat16 keeps about three significant digits, and the random
    // weights make the tower amplify rounding (rounding the weights alone moves the float tower's output by
    // about 3 %, the whole bfloat16 run by about 5 %). Single values move with the products the library picks
    // for the processor, so no bound is set on them; a step gone wrong moves the output by its own size.
    const at::Tensor error = half.to(at::kFloat) - exact;
    const double relative = error.norm().item<double>() / exact.norm().item<double>();
    EXPECT_LT(relative, 0.1) << "largest difference " << error.abs().max().item<float>()
                             << " in values up to " << exact.abs().max().item<float>();
}

// A tiny tower whose matrices are all held packed at 8 bits: the reference runs on the dequantised matrices,
// which is what the quantised products stand for.
TEST(VisionModelTest, QuantizedTinyTowerMatchesReferenceOnItsDequantizedWeights) {
    TemporaryFolder folder;
    VisionDimensions d = testsupport::tinyVisionDimensions();
    d.hidden = 64;  // rows a multiple of 32 and columns of 64, so that every matrix quantises
    d.intermediate = 64;
    d.output = 32;
    d.headDim = 32;
    const auto weights = testsupport::randomVisionWeights(d, 23);
    const CheckpointFolder checkpoint(folder.path());
    const auto packed = checkpoint.writeWeights("vision.safetensors", weights, testsupport::Quantize{8, 64});
    ASSERT_EQ(packed.size(), 2 + 7 * std::size_t(d.layers));  // all but the position table
    const SafetensorsContent content = readSafetensors(folder / "vision.safetensors");
    const WeightStore store(content.tensors, visionTensorShapes(d), folder.path(), at::kFloat);
    std::map<std::string, at::Tensor> dequantized = weights;
    for (const std::string& name : packed) {
        ASSERT_TRUE(store.isQuantized(name)) << name;
        dequantized[name] = dequantize(store.value(name), store.value(name + ".scales"),
                                       store.value(name + ".biases"), 8, 64, at::kFloat);
    }
    const VisionModel tower(d, store, at::kFloat);
    const PreparedImage image = randomPrepared(144, 96, 70, 31);
    const std::vector<double> expected = testsupport::VisionReference(d, dequantized).forward(image);
    const at::Tensor flat = tower.forward(image).contiguous().view({-1});
    ASSERT_EQ(flat.numel(), std::int64_t(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(flat[std::int64_t(i)].item<double>(), expected[i], 5e-4) << "value " << i;
    }
}

class VisionLoadingTest : public ::testing::Test {
  protected:
    std::string loadError() {
        try {
            VisionModel tower(folder_.path(), true);
        } catch (const EmbeddingError& error) {
            return std::string("invalid: ") + error.what();
        } catch (const json::DecodingError& error) {
            return "decoding";
        } catch (const std::exception& error) {
            return "other";
        }
        return "loaded";
    }
    TemporaryFolder folder_;
    CheckpointFolder checkpoint_{folder_.path()};
};

TEST_F(VisionLoadingTest, ConfigurationMustBeTheStandardOne) {
    const std::pair<const char*, nlohmann::ordered_json> refused[] = {
        {"num_hidden_layers", 17},
        {"standardize", true},
        {"hidden_size", 1024},
        {"model_type", "gemma3_vision"},
        {"use_clipped_linears", true},
        {"rope_parameters", {{"rope_theta", 100.0}, {"rope_type", "default"}}},
        {"rope_parameters", {{"rope_theta", 10000.0}, {"rope_type", "axial"}}}};
    for (const auto& [key, value] : refused) {
        nlohmann::ordered_json block = testsupport::standardVisionConfig();
        block[key] = value;
        checkpoint_.setConfigBlock("vision_config", block);
        EXPECT_EQ(loadError(), "invalid: Unsupported vision configuration") << key << " " << value.dump();
    }
    // Any epsilon passes the configuration check; loading then stops at the missing weights file.
    nlohmann::ordered_json block = testsupport::standardVisionConfig();
    block["rms_norm_eps"] = 0.5;
    checkpoint_.setConfigBlock("vision_config", block);
    EXPECT_EQ(loadError(), "other");

    block.erase("rms_norm_eps");
    checkpoint_.setConfigBlock("vision_config", block);
    EXPECT_EQ(loadError(), "decoding");
    block = testsupport::standardVisionConfig();
    block["standardize"] = "no";
    checkpoint_.setConfigBlock("vision_config", block);
    EXPECT_EQ(loadError(), "decoding");
    checkpoint_.writeFile("config.json", R"({"text_config": {}})");
    EXPECT_EQ(loadError(), "decoding");
}

// The weight names are compared before any shape, so placeholder tensors show a name mismatch cheaply.
TEST_F(VisionLoadingTest, WeightNamesMustMatchExactly) {
    checkpoint_.setConfigBlock("vision_config", testsupport::standardVisionConfig());
    std::map<std::string, at::Tensor> tensors;
    for (const auto& [name, shape] : visionTensorShapes(VisionDimensions{})) tensors[name] = at::zeros({1});
    auto withExtra = tensors;
    withExtra["vision_tower.extra.weight"] = at::zeros({1});
    checkpoint_.writeWeights("vision.safetensors", withExtra);
    EXPECT_EQ(loadError(), "invalid: Weight keys mismatch");
    auto without = tensors;
    without.erase("embed_vision.embedding_projection.weight");
    checkpoint_.writeWeights("vision.safetensors", without);
    EXPECT_EQ(loadError(), "invalid: Weight keys mismatch");
    // The folder's one quantisation description must name only vision tensors.
    checkpoint_.writeWeights("vision.safetensors", tensors);
    checkpoint_.writeFile("quantization.json",
                          R"({"version": 1, "mode": "affine", "bits": 4, "groupSize": 64,
                              "shapes": {"layers.0.mlp.up_proj.weight": [3072, 768]}})");
    EXPECT_EQ(loadError(), "invalid: Unknown quantized tensors");
}

TEST(VisionModelSlowTest, FullSizeRandomTowerRunsOnePicture) {
    TemporaryFolder folder;
    CheckpointFolder checkpoint(folder.path());
    testsupport::writeVisionTower(checkpoint, 21, at::kBFloat16, testsupport::Quantize{4, 64});
    const VisionModel tower(folder.path(), false);
    EXPECT_EQ(tower.dtype(), at::kBFloat16);
    std::vector<std::uint8_t> bytes(640 * 480 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 2654435761u >> 24);
    const PreparedImage image = ImageProcessor::prepare(RGBImage(640, 480, bytes), 70);
    const at::Tensor out = tower.forward(image);
    EXPECT_EQ(out.sizes(), (at::IntArrayRef{63, 512}));
    EXPECT_EQ(out.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::isfinite(out.to(at::kFloat)).all().item<bool>());
}

}  // namespace
}  // namespace nimbret
