/*
 * Runs the text model on tiny generated checkpoints and compares its output with a separate
 * float64 computation. The numerical cases follow one path: write a checkpoint from a seed, load a
 * model from the folder, rebuild the weights from the same seed for the reference, and compare row
 * by row. Other cases edit the configuration, the weights file or the batch and expect a given
 * error, or replace placeholder tokens with media rows and expect the vector that ordinary tokens
 * give. Tests that write their own checkpoint get a fresh folder; the media tests share one model.
 */
#include "EmbeddingGemma2/text/TextModel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/AffineQuantization.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "TextModelReference.h"
#include "platform/concurrency/ThreadBudget.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"

namespace nimbret {
namespace {

using testsupport::expectEmbeddingError;
using testsupport::TemporaryFolder;
using Rows = std::vector<std::vector<std::int64_t>>;

// Two rows: a full one, and a shorter one padded at the end.
const Rows kIds = {{5, 17, 300, 42, 9, 11, 256}, {7, 8, 99, 3, 0, 0, 0}};
const Rows kMask = {{1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 0, 0}};

// A full row, one padded at the end, one with a masked position inside and padding after it.
const Rows kMixedIds = {{5, 17, 300, 42, 9, 11, 256}, {7, 8, 99, 0, 0, 0, 0}, {3, 4, 0, 6, 7, 0, 0}};
// The rows keep 7, 3 and 5 positions, counted up to the last 1, so the masked position inside row
// 2 still takes a place.
const Rows kMixedMask = {{1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 0, 0}};

// Picks the ids whose mask is 1; row 1 gives {7, 8, 99, 3}. It closes any gap it meets, so it
// stands for cutting off padding only because these rows are masked at the end alone.
std::vector<std::int64_t> realPart(std::size_t row) {
    std::vector<std::int64_t> ids;
    for (std::size_t t = 0; t < kIds[row].size(); ++t) {
        if (kMask[row][t] == 1) ids.push_back(kIds[row][t]);
    }
    return ids;
}

// Compares direction and ignores length, for runs whose precision is too low for an
// element-by-element tolerance.
double cosine(const at::Tensor& a, const at::Tensor& b) {
    const auto x = a.to(at::kDouble), y = b.to(at::kDouble);
    return (x.dot(y) / (x.norm() * y.norm())).item<double>();
}

// GoogleTest builds a new fixture for each test, so a test may edit the configuration without
// affecting the next.
class TextModelTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    TextConfiguration config = testsupport::tinyTextConfiguration();
};

TEST_F(TextModelTest, MatchesTheReferenceForEachWindowAndDimension) {
    // With a window of 0, a position in a sliding layer sees nothing but itself, which is the
    // narrowest band there is.
    for (std::int64_t window : {2, 0}) {
        SCOPED_TRACE(window);
        config.slidingWindow = window;
        // Each window gets its own folder, so no checkpoint is written over one that a model was
        // loaded from.
        const auto dir = folder / ("w" + std::to_string(window));
        testsupport::writeTextCheckpoint(dir, config, testsupport::TextCheckpointOptions().withSeed(7));
        const TextModel model(dir, /*float32=*/true);
        EXPECT_EQ(model.dtype(), at::kFloat);
        EXPECT_EQ(model.weightFormat(), "unquantized");
        // The seed must equal the one the checkpoint was written with, otherwise the two sides
        // would hold different weights.
        const testsupport::TextModelReference reference(config, testsupport::textWeights(config, 7));
        for (std::int64_t dimensions : {768, 512, 256, 128}) {
            const auto out = model.encode(kIds, kMask, dimensions);
            ASSERT_EQ(out.embeddings.sizes().vec(), (std::vector<std::int64_t>{2, dimensions}));
            EXPECT_EQ(out.embeddings.scalar_type(), at::kFloat);
            // The token states stay 768 wide whatever dimension is asked for; the cut applies to
            // the pooled vector.
            EXPECT_EQ(out.tokens.sizes().vec(), (std::vector<std::int64_t>{2, 7, 768}));
            for (std::size_t row = 0; row < 2; ++row) {
                const auto expected = reference.embed(kIds[row], kMask[row], dimensions);
                EXPECT_TRUE(at::allclose(out.embeddings[row].to(at::kDouble), expected, 1e-4, 1e-5))
                    << "row " << row << " dimensions " << dimensions;
                // Unit length at the smaller sizes too shows that the scaling happens after the
                // cut.
                EXPECT_NEAR(out.embeddings[row].norm().item<double>(), 1.0, 1e-5);
            }
        }
        // Padding at the end changes nothing: the short row alone gives the same vector.
        const auto alone =
            model.encode({realPart(1)}, {std::vector<std::int64_t>(realPart(1).size(), 1)}, 768);
        EXPECT_TRUE(
            at::allclose(alone.embeddings[0], model.encode(kIds, kMask, 768).embeddings[1], 1e-5, 1e-6));
    }
}

TEST_F(TextModelTest, EachRowOfABatchOfMixedLengthsGivesWhatItGivesAlone) {
    testsupport::writeTextCheckpoint(folder.path(), config, testsupport::TextCheckpointOptions().withSeed(5));
    const TextModel model(folder.path(), /*float32=*/true);
    const testsupport::TextModelReference reference(config, testsupport::textWeights(config, 5));
    const Rows& ids = kMixedIds;
    const Rows& mask = kMixedMask;
    const auto out = model.encode(ids, mask, 768);
    EXPECT_EQ(out.tokens.sizes().vec(), (std::vector<std::int64_t>{3, 7, 768}));
    // One past the last unmasked position of each row. Row 2 has four unmasked positions but keeps
    // five.
    const std::size_t kept[] = {7, 3, 5};
    for (std::size_t row = 0; row < ids.size(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(at::allclose(out.embeddings[row].to(at::kDouble),
                                 reference.embed(ids[row], mask[row], 768), 1e-4, 1e-5));
        // Cutting by length and not by mask leaves the masked position of row 2 in place, so the
        // tokens after it keep their position numbers and thus their rotation.
        const Rows aloneIDs = {{ids[row].begin(), ids[row].begin() + kept[row]}};
        const Rows aloneMask = {{mask[row].begin(), mask[row].begin() + kept[row]}};
        const auto alone = model.encode(aloneIDs, aloneMask, 768);
        EXPECT_TRUE(at::allclose(out.embeddings[row], alone.embeddings[0], 1e-5, 1e-6));
        // The token states are compared as well, since pooling could hide an error that is
        // confined to a few positions.
        EXPECT_TRUE(at::allclose(out.tokens[row].narrow(0, 0, kept[row]), alone.tokens[0], 1e-5, 1e-5));
        // The positions past a row's last unmasked one are not computed.
        const auto rest = out.tokens[row].narrow(0, kept[row], 7 - kept[row]);
        EXPECT_EQ(rest.abs().sum().item<float>(), 0.0f);
    }
}

// Reports as many busy threads of other programs as there are CPUs this process may use, so none
// looks spare.
std::optional<int> allCPUsBusy() {
    return ThreadBudget::systemSource().allowedCPUs();
}
std::optional<int> noCPUBusy() {
    return 0;
}

// A batch of three rows on three threads, in 32-bit floats and in bfloat16, one pass per row (other programs
// keep every CPU busy) and one pass on a team (they keep none): whether each row gives the reference's vector
// (as closely as each type allows), and the token states keep the batch's layout.
bool batchOnThreadsGivesEachRowsVector() {
    ::setenv("NIMBRET_THREADS", "3", 1);
    const TemporaryFolder folder;
    const TextConfiguration config = testsupport::tinyTextConfiguration();
    // Each check is joined with &&, so after a first failure the remaining comparisons are skipped
    // and the result stays false.
    bool same = true;
    for (const auto& [count, spread, float32] :
         {std::tuple(&allCPUsBusy, true, true), std::tuple(&allCPUsBusy, true, false),
          std::tuple(&noCPUBusy, false, true), std::tuple(&noCPUBusy, false, false)}) {
        // Swaps the source of the busy count, which steers the choice between one pass per row and
        // a single pass on a team.
        ComputeThreads::countOtherThreadsWith(count);
        // Confirms that the intended way of running is really chosen for 3 rows; without it, both
        // settings could take the same path and the test would still pass.
        same = same && ComputeThreads::plan(std::nullopt, 3).onePassPerText == spread;
        // The flag turns into 1 or 0, which gives the four combinations four folders, such as
        // float32-1 and bfloat16-0.
        const auto dir = folder / ((float32 ? "float32-" : "bfloat16-") + std::to_string(spread));
        testsupport::writeTextCheckpoint(
            dir, config,
            testsupport::TextCheckpointOptions().withSeed(5).withDtype(float32 ? at::kFloat : at::kBFloat16));
        const TextModel model(dir, float32);
        auto weights = testsupport::textWeights(config, 5);
        if (!float32) {
            // Going to bfloat16 and back rounds each weight to the value stored in the checkpoint,
            // so the storage rounding is not counted as a model error.
            for (auto& [name, tensor] : weights) tensor = tensor.to(at::kBFloat16).to(at::kFloat);
        }
        const testsupport::TextModelReference reference(config, weights);
        const auto out = model.encode(kMixedIds, kMixedMask, 256);
        // Row 1 keeps 3 of 7 positions, so the 4 states from position 3 on must be exactly zero.
        same = same && out.tokens.sizes().vec() == std::vector<std::int64_t>{3, 7, 768} &&
               out.tokens[1].narrow(0, 3, 4).abs().sum().item<float>() == 0.0f;
        for (std::size_t row = 0; row < kMixedIds.size(); ++row) {
            const auto expected = reference.embed(kMixedIds[row], kMixedMask[row], 256);
            // A bfloat16 has 8 significant bits, far too few for a tolerance of 1e-4, so those
            // runs are judged by cosine.
            same = same && (float32 ? at::allclose(out.embeddings[row].to(at::kDouble), expected, 1e-4, 1e-5)
                                    : cosine(out.embeddings[row], expected) > 0.995);
        }
    }
    return same;
}

// On more than one thread a batch runs one pass per row spread over the threads, or one pass on a team. The
// process decides its thread budget once, so the case runs in a process of its own that sets it before
// anything asks.
TEST(TextModelDeathTest, ABatchOnSeveralThreadsGivesEachRowsVectorSpreadOrOnATeam) {
    // In this style the child process starts the test program anew and runs just this test, so it
    // inherits neither threads nor a thread budget already decided by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the result: 0 when all rows matched, 1 otherwise.
    EXPECT_EXIT(std::exit(batchOnThreadsGivesEachRowsVector() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(TextModelTest, BFloat16RunStaysCloseToTheReference) {
    testsupport::writeTextCheckpoint(
        folder.path(), config, testsupport::TextCheckpointOptions().withSeed(3).withDtype(at::kBFloat16));
    const TextModel model(folder.path(), /*float32=*/false);
    EXPECT_EQ(model.dtype(), at::kBFloat16);
    EXPECT_EQ(model.weights().dtype(), at::kBFloat16);
    // Its matrices held packed for the product kernels where they are fast; its token table by rows.
    EXPECT_EQ(model.weights().isPacked("layers.0.mlp.up_proj.weight"), fastBFloat16Products());
    EXPECT_FALSE(model.weights().isPacked("embed_tokens.weight"));
    const auto out = model.encode(kIds, kMask, 768);
    EXPECT_EQ(out.tokens.scalar_type(), at::kBFloat16);
    // Even a bfloat16 run returns its final vectors in 32-bit floats; the token states keep the
    // run's own type.
    EXPECT_EQ(out.embeddings.scalar_type(), at::kFloat);
    // The reference runs on the bfloat16 values the file holds.
    auto weights = testsupport::textWeights(config, 3);
    for (auto& [name, tensor] : weights) tensor = tensor.to(at::kBFloat16).to(at::kFloat);
    const testsupport::TextModelReference reference(config, weights);
    for (std::size_t row = 0; row < 2; ++row) {
        EXPECT_GT(cosine(out.embeddings[row], reference.embed(kIds[row], kMask[row], 768)), 0.995);
    }
}

TEST_F(TextModelTest, QuantisedWeightsGiveTheOutputsOfTheirDequantisedValues) {
    const auto original = testsupport::textWeights(config, 11);
    const testsupport::TextModelReference unquantised(config, original);
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        const auto dir = folder / ("q" + std::to_string(bits));
        testsupport::writeTextCheckpoint(
            dir, config, testsupport::TextCheckpointOptions().withSeed(11).withQuantize(bits));
        const TextModel model(dir, /*float32=*/true);
        // The name gives the bits per value and the group size, so 8 bits in groups of 64 reads
        // affine8-g64.
        EXPECT_EQ(model.weightFormat(), "affine" + std::to_string(bits) + "-g64");
        // The table has 512 tokens of 64 values, packed into 32-bit words: 64 · 8 / 32 = 16 words
        // a row at 8 bits, and 8 words at 4 bits.
        EXPECT_EQ(model.weights().value("embed_tokens.weight").sizes().vec(),
                  (std::vector<std::int64_t>{512, 64 * bits / 32}));
        // The reference on the dequantised matrices is matched closely ...
        auto dequantised = original;
        for (auto& [name, tensor] : dequantised) {
            // Tensors that the checkpoint writer leaves unquantised must stay as they are here
            // too, or the reference would use rounded values the model never sees.
            if (!testsupport::quantizable(name, tensor)) continue;
            const auto q = quantize(tensor, bits, 64);
            // The copied map shares its tensors with `original`, but this line puts a new tensor
            // in the entry and leaves the shared one untouched, so the next bit width starts from
            // the same weights.
            tensor = dequantize(q.words, q.scales, q.biases, bits, 64, at::kFloat);
        }
        const testsupport::TextModelReference reference(config, dequantised);
        const auto out = model.encode(kIds, kMask, 768);
        for (std::size_t row = 0; row < 2; ++row) {
            EXPECT_TRUE(at::allclose(out.embeddings[row].to(at::kDouble),
                                     reference.embed(kIds[row], kMask[row], 768), 1e-4, 1e-5));
            // ... and the unquantised model's output within the quantisation error.
            EXPECT_GT(cosine(out.embeddings[row], unquantised.embed(kIds[row], kMask[row], 768)),
                      bits == 8 ? 0.999 : 0.85);
        }
    }
}

TEST_F(TextModelTest, RefusesBadBatches) {
    testsupport::writeTextCheckpoint(folder.path(), config);
    const TextModel model(folder.path(), true);
    // One message covers all the batch errors, so the trace label is what tells the cases apart
    // when one fails.
    const std::string message = "Invalid text token batch, mask, context (1...8192), or dimensions";
    struct Case {
        const char* what;
        Rows ids;
        Rows mask;
        std::int64_t dimensions;
    };
    // Each case breaks one rule and keeps the rest valid. Several sit right at a limit: id 512 is
    // one past the last valid id, 511, and 8193 positions are one more than the longest context. A
    // mask needs at least one 1 in a row and may hold nothing but 0 and 1.
    const Case cases[] = {
        {"dimensions 384", {{1, 2}}, {{1, 1}}, 384},
        {"dimensions 640", {{1, 2}}, {{1, 1}}, 640},
        {"dimensions 0", {{1, 2}}, {{1, 1}}, 0},
        {"no rows", {}, {}, 128},
        {"mask rows differ in count", {{1, 2}}, {{1, 1}, {1, 1}}, 128},
        {"empty row", {{}}, {{}}, 128},
        {"rows of different lengths", {{1, 2}, {3}}, {{1, 1}, {1}}, 128},
        {"mask row of another length", {{1, 2}}, {{1}}, 128},
        {"mask of zeros", {{1, 2}}, {{0, 0}}, 128},
        {"mask value 2", {{1, 2}}, {{1, 2}}, 128},
        {"mask value -1", {{1, 2}}, {{1, -1}}, 128},
        {"id -1", {{1, -1}}, {{1, 1}}, 128},
        {"id equal to the vocabulary", {{1, 512}}, {{1, 1}}, 128},
        {"too long", {std::vector<std::int64_t>(8193, 1)}, {std::vector<std::int64_t>(8193, 1)}, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectEmbeddingError([&] { model.encode(c.ids, c.mask, c.dimensions); }, message);
    }
}

TEST_F(TextModelTest, AcceptsTheLongestContext) {
    // One head in one sliding-window layer keeps the cost linear in the length.
    config.numHiddenLayers = 1;
    config.layerTypes = {"sliding_attention"};
    config.numAttentionHeads = 1;
    config.numKeyValueHeads = 1;
    config.headDim = 8;
    // Overrides for single layers would take precedence over the head sizes set just above, so
    // they are removed.
    config.perLayerConfig.clear();
    testsupport::writeTextCheckpoint(folder.path(), config);
    const TextModel model(folder.path(), true);
    const std::vector<std::int64_t> row(8192, 4);
    const auto out = model.encode({row}, {std::vector<std::int64_t>(8192, 1)}, 256);
    // Just the length of the vector is checked: the reference compares all pairs of positions,
    // about 67 million for 8192, which would be far too slow here.
    EXPECT_NEAR(out.embeddings[0].norm().item<double>(), 1.0, 1e-5);
}

// Configurations are edited as JSON so that each case changes one thing.
class TextConfigurationTest : public TextModelTest {
  protected:
    // Starts from the valid configuration, applies one edit, and nests the result under
    // text_config. Each call writes the same file, so a returned path has to be loaded before the
    // next call.
    std::filesystem::path writeConfig(const std::function<void(nlohmann::ordered_json&)>& edit) {
        auto block = json::encode(config);
        edit(block);
        const auto file = folder / "config.json";
        // The JSON library reads a braced list of pairs that each begin with a string as an
        // object. The unnamed stream closes at the end of the statement, so the file is complete
        // when its path is returned.
        std::ofstream(file) << nlohmann::ordered_json{
            {"model_type", "whatever"},
            {"text_config", block}}.dump();
        return file;
    }
};

TEST_F(TextConfigurationTest, LoadsAndKeepsEveryField) {
    const auto loaded = TextConfiguration::load(writeConfig([](auto&) {}));
    // Comparing the encoded forms covers all encoded fields at once, including ones added to the
    // encoding later.
    EXPECT_EQ(json::encode(loaded), json::encode(config));
    // Layers 0 and 1 differ in head size and in key/value heads, so a lookup that ignored the
    // layer would fail here.
    EXPECT_EQ(loaded.headDimension(0), 16);
    EXPECT_EQ(loaded.headDimension(1), 32);
    EXPECT_EQ(loaded.keyValueHeads(0), 2);
    EXPECT_EQ(loaded.keyValueHeads(1), 1);
}

TEST_F(TextConfigurationTest, RefusesUnsupportedConfigurations) {
    using Edit = std::function<void(nlohmann::ordered_json&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"other model type", [](auto& c) { c["model_type"] = "gemma3_text"; }},
        {"layer_types one short", [](auto& c) { c["layer_types"].erase(c["layer_types"].size() - 1); }},
        {"unknown layer type", [](auto& c) { c["layer_types"][0] = "local_attention"; }},
        {"sliding without rope entry", [](auto& c) { c["rope_parameters"].erase("sliding_attention"); }},
        {"embedding_dim 512", [](auto& c) { c["embedding_dim"] = 512; }},
        {"unused rope entry of type linear",
         [](auto& c) {
             // No layer has this type, yet the entry is refused, so the check on rope_type is not
             // limited to the entries in use.
             c["rope_parameters"]["chunked_attention"] = {{"rope_theta", 10.0}, {"rope_type", "linear"}};
         }},
        {"rope_theta 0", [](auto& c) { c["rope_parameters"]["full_attention"]["rope_theta"] = 0.0; }},
        {"no per-layer input", [](auto& c) { c["hidden_size_per_layer_input"] = 0; }},
        {"hidden size 0", [](auto& c) { c["hidden_size"] = 0; }},
        {"no layers",
         [](auto& c) {
             c["num_hidden_layers"] = 0;
             // The list is emptied together with the count, so the two still agree and the refusal
             // is due to having no layers.
             c["layer_types"] = nlohmann::ordered_json::array();
         }},
        {"no attention heads", [](auto& c) { c["num_attention_heads"] = 0; }},
        {"no key/value heads", [](auto& c) { c["num_key_value_heads"] = 0; }},
        {"negative window", [](auto& c) { c["sliding_window"] = -1; }},
    };
    // An edit works on a freshly encoded configuration, so changes do not pile up from case to
    // case.
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        const auto file = writeConfig(edit);
        expectEmbeddingError([&] { TextConfiguration::load(file); },
                             "Unsupported EmbeddingGemma 2 configuration");
    }
}

// Keeps a malformed document apart from an unsupported one: a key that is absent or of the wrong
// type raises a decoding error, whereas readable but unsuitable values raise an EmbeddingError.
TEST_F(TextConfigurationTest, MissingOrMistypedKeysAreJSONErrors) {
    for (const char* key : {"vocab_size", "rope_parameters", "per_layer_config", "rms_norm_eps"}) {
        SCOPED_TRACE(key);
        const auto file = writeConfig([&](auto& c) { c.erase(key); });
        EXPECT_THROW(TextConfiguration::load(file), json::DecodingError);
    }
    // The number 16 given as text must not be converted silently.
    EXPECT_THROW(TextConfiguration::load(writeConfig([](auto& c) { c["head_dim"] = "16"; })),
                 json::DecodingError);
    EXPECT_THROW(TextConfiguration::load(
                     writeConfig([](auto& c) { c["rope_parameters"]["full_attention"].erase("rope_type"); })),
                 json::DecodingError);
    // Here the whole text_config block is absent, not just a key inside it.
    std::ofstream(folder / "config.json") << R"({"vision_config": {}})";
    EXPECT_THROW(TextConfiguration::load(folder / "config.json"), json::DecodingError);
    EXPECT_THROW(TextConfiguration::load(folder / "absent.json"), std::filesystem::filesystem_error);
}

TEST_F(TextModelTest, OddOrNonDividingHeadsAreRefusedAtTheirLayer) {
    config.numHiddenLayers = 4;
    config.layerTypes = {"full_attention", "sliding_attention", "full_attention", "full_attention"};
    // The weights are written for the unedited configuration, and the loop below replaces the
    // configuration block alone. The expected message still names the attention dimensions, so
    // these are judged before any mismatch in the weights is reported.
    testsupport::writeTextCheckpoint(folder.path(), testsupport::tinyTextConfiguration());
    testsupport::CheckpointFolder checkpoint(folder.path());
    // A head size has to be even, because the rotation pairs value j with value j + d/2; 255
    // leaves one over. Key/value heads have to divide the attention heads, and neither number may
    // be 0. The override keys are written with two digits, while the message gives the plain layer
    // number.
    for (const auto& [layer, override_, index] :
         std::vector<std::tuple<std::string, std::map<std::string, std::int64_t>, std::string>>{
             {"03", {{"head_dim", 255}}, "3"},
             {"02", {{"num_key_value_heads", 3}}, "2"},
             {"00", {{"num_key_value_heads", 0}}, "0"},
             {"01", {{"head_dim", 0}}, "1"}}) {
        auto edited = config;
        // Assigning the whole map drops the other overrides, so the named layer is the one with
        // bad dimensions.
        edited.perLayerConfig = {{layer, override_}};
        checkpoint.setConfigBlock("text_config", json::encode(edited));
        expectEmbeddingError([&] { TextModel(folder.path(), true); },
                             "Invalid attention dimensions at layer " + index);
    }
}

TEST_F(TextModelTest, WeightsFilesAreCheckedByName) {
    const auto base = testsupport::textWeights(config, 1);
    // Rewrites both the configuration and the weights file, so nothing from an earlier case is
    // left over.
    auto write = [&](std::map<std::string, StoredTensor> tensors) {
        testsupport::CheckpointFolder checkpoint(folder.path());
        checkpoint.setConfigBlock("text_config", json::encode(config));
        writeSafetensors(folder / "model.safetensors", tensors);
    };
    // Builds the full valid set of tensors under a given prefix; the cases below start from it and
    // change one entry.
    auto named = [&](const std::string& prefix) {
        std::map<std::string, StoredTensor> out;
        for (const auto& [name, tensor] : base) out.emplace(prefix + name, StoredTensor::of(tensor));
        return out;
    };

    // Both prefixes load; other towers' tensors are ignored.
    for (const std::string prefix : {"language_model.", "model.language_model."}) {
        auto tensors = named(prefix);
        // These names come without and with the leading "model.", matching the two prefixes the
        // language tensors may have.
        tensors.emplace("vision_tower.x", StoredTensor::of(at::zeros({3})));
        tensors.emplace("model.vision_tower.x", StoredTensor::of(at::zeros({3})));
        tensors.emplace("embed_vision.weight", StoredTensor::of(at::zeros({3})));
        write(tensors);
        EXPECT_NO_THROW(TextModel(folder.path(), true)) << prefix;
    }
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, StoredTensor>&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"missing tensor", [](auto& t) { t.erase("language_model.layers.1.mlp.gate_proj.weight"); },
         "Weight keys mismatch"},
        {"extra language tensor",
         [](auto& t) { t.emplace("model.language_model.x", StoredTensor::of(at::zeros({1}))); },
         "Weight keys mismatch"},
        {"wrong shape",
         [](auto& t) {
             // This replaces the existing entry; emplace would leave the valid tensor in place and
             // the case would test nothing.
             t.insert_or_assign("language_model.layers.1.mlp.up_proj.weight",
                                StoredTensor::of(at::zeros({128, 32})));
         },
         "Invalid tensor shape/precision: layers.1.mlp.up_proj.weight"},
        {"float16 tensor",
         [](auto& t) {
             // The shape is the right one for a hidden size of 64, so the type alone causes the
             // refusal.
             t.insert_or_assign("language_model.norm.weight", StoredTensor::of(at::ones({64}, at::kHalf)));
         },
         "Invalid tensor shape/precision: norm.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tensors = named("language_model.");
        c.edit(tensors);
        write(tensors);
        expectEmbeddingError([&] { TextModel(folder.path(), true); }, c.message);
    }
    // Without a weights file the error comes from the file system, not from the checks on names
    // and shapes.
    std::filesystem::remove(folder / "model.safetensors");
    EXPECT_THROW(TextModel(folder.path(), true), std::filesystem::filesystem_error);
}

// Media rows replace placeholder ids; the vocabulary must reach the placeholder ids for that.
class TextModelMediaTest : public ::testing::Test {
  protected:
    // Runs once for all media tests, because a table of 258,890 tokens is costly to write and
    // load. The tests just read the model, so sharing it does not tie them to an order.
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        auto config = testsupport::tinyTextConfiguration();
        config.vocabSize = 258890;
        testsupport::writeTextCheckpoint(
            folder_->path(), config,
            testsupport::TextCheckpointOptions().withSeed(5).withDtype(at::kBFloat16));
        model_ = new TextModel(folder_->path(), /*float32=*/true);
    }
    static void TearDownTestSuite() {
        // The model goes first, then the folder its weights were loaded from.
        delete model_;
        delete folder_;
    }
    // Token t's input embedding as a media row: media rows are not scaled by √H, token embeddings are.
    static at::Tensor rowOf(std::int64_t token) {
        // The table row gets a leading axis, giving [1, 64], and is multiplied by √64 = 8, the
        // factor the model applies to ordinary tokens itself.
        return model_->weights().value("embed_tokens.weight")[token].unsqueeze(0) * std::sqrt(64.0f);
    }
    static TemporaryFolder* folder_;
    static TextModel* model_;
};
TemporaryFolder* TextModelMediaTest::folder_ = nullptr;
TextModel* TextModelMediaTest::model_ = nullptr;

TEST_F(TextModelMediaTest, PlaceholdersTakeTheMediaRowsInOrder) {
    const auto& model = *model_;
    const Rows ones = {{1, 1, 1, 1, 1}};
    const auto plain = model.encode({{3, 40, 41, 42, 5}}, ones, 768).embeddings;
    // One placeholder whose media row is token 40's input embedding gives the plain row's vector.
    const auto one =
        model.forward({{3, TextModel::kImageToken, 41, 42, 5}}, ones, 768, rowOf(40), TextModel::kImageToken);
    EXPECT_TRUE(at::allclose(one.embeddings, plain, 1e-5, 1e-6));
    // Audio placeholders work the same with their own id.
    const auto audio =
        model.forward({{3, 40, TextModel::kAudioToken, 42, 5}}, ones, 768, rowOf(41), TextModel::kAudioToken);
    EXPECT_TRUE(at::allclose(audio.embeddings, plain, 1e-5, 1e-6));

    // Two rows with 2 and 3 placeholders: rows 0–1 go to the first, 2–4 to the second.
    const std::int64_t m = TextModel::kImageToken;
    // Media rows are handed out across the whole batch, row by row and left to right. The first
    // row takes 10 and 11; the second takes 12, 13 and, after the ordinary token 9, 14.
    const Rows ids = {{m, 7, m, 0, 0}, {m, m, 9, m, 2}};
    const Rows mask = {{1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}};
    const auto media = at::cat({rowOf(10), rowOf(11), rowOf(12), rowOf(13), rowOf(14)});
    const auto both = model.forward(ids, mask, 512, media, m).embeddings;
    const auto expected = model.encode({{10, 7, 11, 0, 0}, {12, 13, 9, 14, 2}}, mask, 512).embeddings;
    EXPECT_TRUE(at::allclose(both, expected, 1e-5, 1e-6));
}

TEST_F(TextModelMediaTest, ReservedIdsNeedTheirMedia) {
    const auto& model = *model_;
    const std::string batch = "Invalid text token batch, mask, context (1...8192), or dimensions";
    const Rows ones = {{1, 1, 1}};
    // The id lies within the vocabulary, so it is refused for being reserved, not for being out of
    // range.
    expectEmbeddingError([&] { model.encode({{3, TextModel::kImageToken, 5}}, ones, 128); }, batch);
    expectEmbeddingError([&] { model.encode({{3, TextModel::kReservedToken, 5}}, ones, 128); }, batch);
    // Media for pictures do not license the audio placeholder.
    expectEmbeddingError(
        [&] {
            model.forward({{3, TextModel::kAudioToken, 5}}, ones, 128, rowOf(1), TextModel::kImageToken);
        },
        batch);
    // A neighbouring id that is not reserved passes as ordinary text, so the refusal is not for a
    // whole range above the first placeholder.
    EXPECT_NO_THROW(model.encode({{3, 258882, 5}}, ones, 128));

    // Placeholders and media rows must agree in number, and the rows must be as wide as the hidden
    // state. The three cases are a row with no placeholder, two rows for one placeholder, and a
    // row 32 wide where 64 is needed.
    const std::string mismatch = "Media token/feature count mismatch";
    expectEmbeddingError(
        [&] {
            model.forward({{3, 4, 5}}, ones, 128, rowOf(1), TextModel::kImageToken);
        },
        mismatch);
    expectEmbeddingError(
        [&] {
            model.forward({{3, TextModel::kImageToken, 5}}, ones, 128, at::cat({rowOf(1), rowOf(2)}),
                          TextModel::kImageToken);
        },
        mismatch);
    expectEmbeddingError(
        [&] {
            model.forward({{3, TextModel::kImageToken, 5}}, ones, 128, at::zeros({1, 32}),
                          TextModel::kImageToken);
        },
        mismatch);
}

TEST(TextModelMaskTest, AttentionMaskIsPaddingOrBand) {
    const auto mask = at::tensor({1, 1, 1, 0}, at::kInt).view({1, 4});
    // Without a window the mask depends just on the position looked at, so the axes for heads and
    // for looking positions stay 1 and broadcast.
    EXPECT_EQ(TextModel::attentionMask(mask, 4, std::nullopt).sizes().vec(),
              (std::vector<std::int64_t>{1, 1, 1, 4}));
    // A window of 0 leaves the diagonal. Position 3 is padding, so it is hidden even from itself
    // and its line is all zeros.
    const auto band = TextModel::attentionMask(mask, 4, 0);
    EXPECT_TRUE(band.view({4, 4}).equal(
        at::tensor({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}).to(at::kBool).view({4, 4})));
}

}  // namespace
}  // namespace nimbret
