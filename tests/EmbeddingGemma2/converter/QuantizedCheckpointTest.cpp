/*
 * Converts small generated checkpoints to 4 or 8 bits and checks the folder that results: its
 * tensors, its copied files, its JSON descriptions and, through the text model, the embeddings it
 * produces. The fixture gives the tests a source path and a destination path inside one temporary
 * folder, and tests that need a mix of tensors fill the source from the same seeded set. The
 * failure tests check the error, and where a conversion is refused or abandoned, also that no new
 * destination and no staging entry stays behind.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EmbeddingGemma2/converter/QuantizedCheckpoint.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "EmbeddingGemma2/weights/WeightStore.h"
#include "platform/crypto/Sha256.h"
#include "support/CheckpointFolder.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testsupport::CheckpointFolder;
using testsupport::TemporaryFolder;

// One message covers several refusals, so a case that expects it must be valid in all other
// respects, or it could pass for the wrong reason.
constexpr const char* preconditionMessage = "Expected new destination, original source, and 4 or 8 bits";

// Reads in binary mode so that digests and comparisons see the exact bytes. A file that cannot be
// opened gives an empty string, on which readJson then throws a parse error.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json readJson(const fs::path& file) {
    return nlohmann::json::parse(contents(file));
}

// Entries of `folder` whose names start with ".quantize-".
std::vector<std::string> stagingLeftovers(const fs::path& folder) {
    // The folder must exist, since directory_iterator throws otherwise; callers with a parent
    // folder that may be absent check for it first. Only direct entries are looked at.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".quantize-")) found.push_back(name);
    }
    return found;
}

// A source folder with a mix of tensors: two quantizable matrices (one under "language_model."), and the
// kinds that stay as they are.
std::map<std::string, at::Tensor> mixedTensors() {
    // Reseeding on each call makes the values repeatable. A test can write the tensors to disk and
    // call this again later to get equal ones to compare with, as long as the order of the draws
    // stays the same.
    at::manual_seed(3);
    return {
        {"language_model.layers.0.mlp.down_proj.weight", at::randn({64, 128}).to(at::kBFloat16)},
        {"embed_tokens.weight", at::randn({96, 64})},
        {"layers.0.input_layernorm.weight", at::randn({64})},        // one dimension
        {"layers.0.self_attn.q_proj.weight", at::randn({100, 64})},  // 100 rows: not a multiple of 32
        {"layers.0.conv.kernel", at::randn({64, 64})},               // not named ".weight"
        {"layers.0.odd.weight", at::randn({32, 96})},                // 96 columns: not a multiple of 64
    };
}

// Each test runs on a new instance and so with its own temporary folder, and nothing one test
// writes can reach another.
class QuantizedCheckpointTest : public ::testing::Test {
  protected:
    fs::path sourcePath() const { return folder_ / "source"; }
    // The fixture does not create the "out" folder. A test that leaves it that way also relies on
    // convert making the missing parent.
    fs::path destinationPath() const { return folder_ / "out" / "quantized"; }

    CheckpointFolder source() const { return CheckpointFolder(sourcePath()); }

    // Leaves out tokenizer_config.json on purpose or not, the conversion has to succeed without
    // it, and the output must then lack it too.
    void writeMixedSource() const {
        CheckpointFolder s = source();
        s.writeWeights("model.safetensors", mixedTensors());
        s.writeFile("config.json", R"({"text_config": {}})");
        s.writeFile("tokenizer.json", "{\"model\": 1}");
        s.writeFile("special_tokens_map.json", "{}");  // not one of the copied files
    }

    TemporaryFolder folder_;
};

TEST_F(QuantizedCheckpointTest, QuantizesTheCompatibleMatricesAndCopiesTheRest) {
    writeMixedSource();
    std::vector<std::pair<std::string, bool>> progress;
    QuantizedCheckpoint::convert(
        sourcePath(), destinationPath(), 4,
        [&](const std::string& name, bool quantized) { progress.emplace_back(name, quantized); });

    // The map iterates in name order, and the expected progress built from it below takes on that
    // order.
    const auto source = mixedTensors();
    const auto output = readSafetensors(destinationPath() / "model.safetensors");
    EXPECT_TRUE(output.metadata.empty());
    // Each of the two quantized matrices adds a ".scales" and a ".biases" tensor, so 6 source
    // tensors become 6 + 2 * 2 = 10.
    EXPECT_EQ(output.tensors.size(), source.size() + 2 * 2);

    std::vector<std::pair<std::string, bool>> expectedProgress;
    for (const auto& [name, tensor] : source) {
        const bool quantized =
            name == "language_model.layers.0.mlp.down_proj.weight" || name == "embed_tokens.weight";
        expectedProgress.emplace_back(name, quantized);
        // Tensors that are not quantized must come through bit for bit. All of them are float32 in
        // the source, hence the fixed type below.
        if (!quantized) {
            const StoredTensor& copy = output.tensors.at(name);
            EXPECT_EQ(copy.type, ElementType::float32) << name;
            EXPECT_TRUE(at::equal(copy.values, tensor)) << name;
            continue;
        }
        const StoredTensor& words = output.tensors.at(name);
        const StoredTensor& scales = output.tensors.at(name + ".scales");
        const StoredTensor& biases = output.tensors.at(name + ".biases");
        EXPECT_EQ(words.type, ElementType::uint32);
        // Eight 4-bit values fit in one 32-bit word, so a row of 128 columns becomes 16 words. The
        // scales hold one value per group of 64 columns, here 2 per row.
        EXPECT_EQ(words.values.sizes(), (at::IntArrayRef{tensor.size(0), tensor.size(1) / 8}));
        EXPECT_EQ(scales.values.sizes(), (at::IntArrayRef{tensor.size(0), tensor.size(1) / 64}));
        EXPECT_EQ(scales.values.scalar_type(), tensor.scalar_type()) << "scales keep the source's type";
        EXPECT_EQ(biases.values.scalar_type(), tensor.scalar_type());
        // Within half a quantisation step of the source, the step being the group's range / 15.
        at::Tensor restored = dequantize(words.values, scales.values, biases.values, 4, 64, at::kFloat);
        // Splits each row into its groups of 64, so a 64 x 128 matrix becomes 64 x 2 x 64 and the
        // minimum and maximum are taken per group.
        at::Tensor groups = tensor.to(at::kFloat).view({tensor.size(0), -1, 64});
        at::Tensor step = (std::get<0>(groups.max(-1)) - std::get<0>(groups.min(-1))) / 15.0;
        at::Tensor error = (restored.view_as(groups) - groups).abs();
        // A group with a range of 3.0 has a step of 0.2 and may be off by 0.1 + 0.05 = 0.15. The
        // extra 0.05 leaves room for rounding in the stored scales and biases, which are only BF16
        // for one of the matrices.
        EXPECT_TRUE(error.le(step.unsqueeze(-1) * 0.5 + 0.05).all().item<bool>()) << name;
    }
    EXPECT_EQ(progress, expectedProgress) << "one call per tensor, in name order";

    EXPECT_EQ(contents(destinationPath() / "config.json"), R"({"text_config": {}})");
    EXPECT_EQ(contents(destinationPath() / "tokenizer.json"), "{\"model\": 1}");
    EXPECT_FALSE(fs::exists(destinationPath() / "tokenizer_config.json"));
    // This file was in the source, so its absence shows that convert copies chosen names and not
    // the whole folder.
    EXPECT_FALSE(fs::exists(destinationPath() / "special_tokens_map.json"));
    EXPECT_TRUE(stagingLeftovers(destinationPath().parent_path()).empty());
}

TEST_F(QuantizedCheckpointTest, TheOutputLoadsThroughTheWeightStoreAndEncodesWithinQuantizationError) {
    const TextConfiguration config = testsupport::tinyTextConfiguration();
    testsupport::writeTextCheckpoint(sourcePath(), config);
    // The second row has three real tokens and three padding positions, which the mask marks with
    // 0, so padded input is covered as well.
    const std::vector<std::vector<std::int64_t>> ids = {{2, 17, 300, 41, 5, 9}, {2, 88, 1, 0, 0, 0}};
    const std::vector<std::vector<std::int64_t>> mask = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0}};
    const at::Tensor reference = TextModel(sourcePath(), true).encode(ids, mask, 128).embeddings;

    for (int bits : {8, 4}) {
        // Each bit width needs its own folder, because convert refuses a destination that already
        // exists.
        const fs::path destination = folder_ / ("q" + std::to_string(bits));
        QuantizedCheckpoint::convert(sourcePath(), destination, bits);
        TextModel quantized(destination, true);
        EXPECT_EQ(quantized.weightFormat(), "affine" + std::to_string(bits) + "-g64");
        const WeightStore& store = quantized.weights();
        ASSERT_TRUE(store.quantization().has_value());
        // The names come from the description and the answer from the store, so this ties
        // quantization.json to the tensors that were loaded.
        for (const auto& [name, shape] : store.quantization()->shapes)
            EXPECT_TRUE(store.isQuantized(name)) << name;
        const at::Tensor encoded = quantized.encode(ids, mask, 128).embeddings;

        // The quantised model computes what the source model computes with the dequantised weights: the only
        // difference from the source is the quantisation itself.
        const SafetensorsContent output = readSafetensors(destination / "model.safetensors");
        std::map<std::string, at::Tensor> restored;
        for (const auto& [name, tensor] : output.tensors) {
            // Scales and biases are used up together with their matrix below. Kept as tensors of
            // their own, they would not belong in a plain checkpoint.
            if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
            restored[name] =
                tensor.type == ElementType::uint32
                    ? dequantize(tensor.values, output.tensors.at(name + ".scales").values,
                                 output.tensors.at(name + ".biases").values, bits, 64, at::kFloat)
                    : tensor.values;
        }
        const fs::path dequantized = folder_ / ("d" + std::to_string(bits));
        CheckpointFolder(dequantized).writeWeights("model.safetensors", restored);
        // The restored weights come without a configuration, so the source's own is used and both
        // models are built alike.
        fs::copy_file(sourcePath() / "config.json", dequantized / "config.json");
        const at::Tensor expected = TextModel(dequantized, true).encode(ids, mask, 128).embeddings;
        // This bound is tight because both sides hold the same rounded weights; the loss from
        // quantization is measured against the source further down.
        EXPECT_LT((encoded - expected).abs().max().item<double>(), 1e-4) << bits << " bits";

        // Unit vectors: cosine similarity with the source's output, as close as the bit width allows.
        const at::Tensor cosine = (encoded * reference).sum(-1);
        // The sum over the last dimension gives one cosine per input row, and the minimum holds
        // the worst row to the limit. Four bits leave 15 steps per group against 255 for eight,
        // hence the looser limit.
        EXPECT_GT(cosine.min().item<double>(), bits == 8 ? 0.995 : 0.7) << bits << " bits";
        EXPECT_LT(cosine.max().item<double>(), 1.0 - 1e-7) << "the weights must actually have changed";
    }
}

TEST_F(QuantizedCheckpointTest, WritesTheQuantizationDescriptionAndTheManifest) {
    writeMixedSource();
    QuantizedCheckpoint::convert(sourcePath(), destinationPath(), 8);

    const std::string description = contents(destinationPath() / "quantization.json");
    // The shapes drop the "language_model." prefix that the matrix has in the source, while the
    // tensor in the weights file keeps its full name. Parsed values are compared, so layout and
    // key order do not matter here.
    EXPECT_EQ(nlohmann::json::parse(description),
              nlohmann::json::parse(R"({"bits": 8, "groupSize": 64, "mode": "affine", "version": 1,
                  "shapes": {"embed_tokens.weight": [96, 64], "layers.0.mlp.down_proj.weight": [64, 128]}})"));
    // Key order is lost in parsing, so it has to be checked by position in the text.
    EXPECT_LT(description.find("\"bits\""), description.find("\"groupSize\"")) << "keys are sorted";
    EXPECT_NE(description.find('\n'), std::string::npos) << "pretty-printed";

    const std::string manifestText = contents(destinationPath() / "manifest.json");
    const nlohmann::json manifest = nlohmann::json::parse(manifestText);
    // Both digests cover the whole file as stored on disk, header included, and not just the
    // tensor values.
    const std::string sourceDigest = hexDigest(Sha256::of(contents(sourcePath() / "model.safetensors")));
    const std::string outputDigest = hexDigest(Sha256::of(contents(destinationPath() / "model.safetensors")));
    EXPECT_EQ(manifest, (nlohmann::json{{"source_sha256", sourceDigest},
                                        {"output_sha256", outputDigest},
                                        {"weight_file", "model.safetensors"},
                                        {"bits", 8},
                                        {"group_size", 64},
                                        {"quantized_matrices", 2},
                                        {"method", "standard MLX affine; all compatible 2D weight matrices"},
                                        {"tensor_library_version", "0.32.3"}}));
    EXPECT_LT(manifestText.find("\"bits\""), manifestText.find("\"group_size\""));
    EXPECT_LT(manifestText.find("\"output_sha256\""), manifestText.find("\"source_sha256\""));
    EXPECT_NE(sourceDigest, outputDigest);
}

TEST_F(QuantizedCheckpointTest, PrefersTheVisionWeightsWhenBothFilesExist) {
    CheckpointFolder s = source();
    // A matrix that could be quantized, so the text file is passed over because of the vision file
    // and not for lack of work.
    s.writeWeights("model.safetensors", {{"text.weight", at::randn({32, 64})}});
    s.writeWeights("vision.safetensors", {{"patch.weight", at::randn({64, 64})}, {"scale", at::randn({3})}});
    QuantizedCheckpoint::convert(sourcePath(), destinationPath(), 4);
    EXPECT_TRUE(fs::exists(destinationPath() / "vision.safetensors"));
    EXPECT_FALSE(fs::exists(destinationPath() / "model.safetensors"));
    EXPECT_EQ(readJson(destinationPath() / "manifest.json")["weight_file"], "vision.safetensors");
    // "scale" has one dimension and is copied, so it gets no entry among the shapes.
    EXPECT_EQ(readJson(destinationPath() / "quantization.json")["shapes"],
              nlohmann::json::parse(R"({"patch.weight": [64, 64]})"));
}

TEST_F(QuantizedCheckpointTest, RefusesWhatItCannotConvert) {
    struct Case {
        const char* name;
        std::function<void(const CheckpointFolder& source, const fs::path& destination)> setUp;
        int bits;
        std::string message;
    };
    // 32 x 64 meets the row and column multiples exactly, so a case built on it is refused only
    // for what its own set-up adds.
    auto matrix = [] { return std::map<std::string, at::Tensor>{{"a.weight", at::randn({32, 64})}}; };
    const std::vector<Case> cases = {
        {"destination exists",
         [&](const auto& s, const auto& d) {
             s.writeWeights("model.safetensors", matrix());
             fs::create_directories(d);
         },
         4, preconditionMessage},
        {"destination is a dangling link",
         [&](const auto& s, const auto& d) {
             s.writeWeights("model.safetensors", matrix());
             fs::create_directories(d.parent_path());
             // The link's target does not exist, so a check that follows links would see a free
             // destination. The link itself has to count as taken.
             fs::create_symlink(d.parent_path() / "nowhere", d);
         },
         4, preconditionMessage},
        {"6 bits", [&](const auto& s, const auto&) { s.writeWeights("model.safetensors", matrix()); }, 6,
         preconditionMessage},
        {"already quantised",
         [&](const auto& s, const auto&) {
             // The requested 8 bits are valid, so the refusal comes from the source being
             // quantized already.
             s.writeWeights("model.safetensors", matrix(), testsupport::Quantize{4, 64});
         },
         8, preconditionMessage},
        {"no weights file", [&](const auto& s, const auto&) { s.writeFile("config.json", "{}"); }, 4,
         "Expected extracted text or vision checkpoint"},
        {"a float16 tensor",
         [&](const auto& s, const auto&) {
             auto tensors = matrix();
             // The name sorts after "a.weight", and the tensor would only be copied, not
             // quantized. Its type must still stop the whole conversion.
             tensors["z.norm"] = at::ones({4}, at::kHalf);
             s.writeWeights("model.safetensors", tensors);
         },
         4, "Source must be BF16/FP32"},
        {"no compatible matrix",
         [&](const auto& s, const auto&) {
             // The first has 100 rows, not a multiple of 32, and the second fits in shape but its
             // name does not end in ".weight".
             s.writeWeights("model.safetensors",
                            {{"a.weight", at::randn({100, 64})}, {"b", at::randn({64, 64})}});
         },
         4, "No compatible matrices"},
    };
    for (const Case& c : cases) {
        // A new folder per case keeps a destination or link made by one set-up from causing the
        // refusal in the next.
        TemporaryFolder scratch;
        CheckpointFolder s(scratch / "source");
        const fs::path destination = scratch / "parent" / "out";
        c.setUp(s, destination);
        // symlink_status looks at the link itself, so the dangling link counts as present here,
        // where fs::exists on the path would say no.
        const bool existedBefore = fs::exists(fs::symlink_status(destination));
        EXPECT_EQ(testsupport::embeddingErrorMessage(
                      [&] { QuantizedCheckpoint::convert(s.path(), destination, c.bits); }),
                  c.message)
            << c.name;
        // A refusal must neither create a destination nor remove one that was there before.
        EXPECT_EQ(fs::exists(fs::symlink_status(destination)), existedBefore) << c.name;
        // Some set-ups never create the parent, and listing an absent folder would throw.
        if (fs::exists(destination.parent_path())) {
            EXPECT_TRUE(stagingLeftovers(destination.parent_path()).empty()) << c.name;
        }
    }
}

TEST_F(QuantizedCheckpointTest, AnInvalidQuantizationDescriptionFailsWithItsOwnError) {
    CheckpointFolder s = source();
    s.writeWeights("model.safetensors", {{"a.weight", at::randn({32, 64})}});
    // The 2 bits stand in the source's description, while the requested 4 are valid. The error
    // must name the bad metadata and not fall back to the general precondition message.
    s.writeFile("quantization.json", R"({"version": 1, "mode": "affine", "bits": 2, "groupSize": 64,
                                         "shapes": {"a.weight": [32, 64]}})");
    EXPECT_EQ(testsupport::embeddingErrorMessage(
                  [&] { QuantizedCheckpoint::convert(sourcePath(), destinationPath(), 4); }),
              "Unsupported quantization metadata");
}

TEST_F(QuantizedCheckpointTest, AnAbandonedConversionLeavesNoDestinationAndNoStaging) {
    writeMixedSource();
    // Made in advance so that the staging check can list the folder whatever convert does with it.
    fs::create_directories(destinationPath().parent_path());

    // Abandoned while quantising: the caller's progress handler throws after the second tensor.
    struct Stop {};
    int seen = 0;
    EXPECT_THROW(QuantizedCheckpoint::convert(sourcePath(), destinationPath(), 4,
                                              [&](const std::string&, bool) {
                                                  // Stop derives from no exception class, so the test
                                                  // passes only if convert lets the handler's own
                                                  // exception through unchanged. With calls in name
                                                  // order, the second one comes after both quantizable
                                                  // matrices.
                                                  if (++seen == 2) throw Stop{};
                                              }),
                 Stop);
    EXPECT_FALSE(fs::exists(destinationPath()));
    EXPECT_TRUE(stagingLeftovers(destinationPath().parent_path()).empty());

    // Failing after the weights file is written: a copied file that cannot be read.
    fs::remove(sourcePath() / "tokenizer.json");
    // A directory under the expected name exists but cannot be copied as a file. The same
    // destination can be used again because the first attempt left nothing there.
    fs::create_directory(sourcePath() / "tokenizer.json");
    EXPECT_THROW(QuantizedCheckpoint::convert(sourcePath(), destinationPath(), 4), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(destinationPath()));
    EXPECT_TRUE(stagingLeftovers(destinationPath().parent_path()).empty());
}

TEST_F(QuantizedCheckpointTest, FileDigests) {
    CheckpointFolder s = source();
    s.writeFile("empty", "");
    // The expected digest is written out, so this check does not lean on the Sha256 class as the
    // next one does.
    EXPECT_EQ(QuantizedCheckpoint::sha256Hex(sourcePath() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Larger than one read piece, so the pieces must be joined in order.
    std::string big(1'048'576 * 2 + 17, '\0');
    // The bytes vary with their position: index 1 gives 7919 >> 3 = 989, stored as 221. The 17
    // extra bytes make a reader that works in pieces of 1,048,576 bytes end on a short one.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    s.writeFile("big", big);
    EXPECT_EQ(QuantizedCheckpoint::sha256Hex(sourcePath() / "big"), hexDigest(Sha256::of(big)));
    // A missing file must raise an error and not yield the digest of no data.
    EXPECT_THROW(QuantizedCheckpoint::sha256Hex(sourcePath() / "absent"), fs::filesystem_error);
}

}  // namespace
}  // namespace nimbret
