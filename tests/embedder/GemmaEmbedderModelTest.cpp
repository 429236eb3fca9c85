// The Gemma embedder end to end on small random checkpoints: the real tokenizers, text model and vision
// tower, with sizes cut down so that each test runs in a fraction of a second.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/encoder/ModelTowers.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"
#include "embedder/GemmaEmbedder.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/FakeTowers.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "support/VisionCheckpoint.h"

namespace nimbret {
namespace {

using testsupport::embeddingErrorMessage;
using testsupport::TemporaryFolder;

// Squares and adds in double, so that the sum over hundreds of components adds next to no rounding
// of its own to the 1e-4 bounds it is compared with. For {3, 4} the sum is 25 and the result 5; an
// empty vector gives 0.
double norm(const std::vector<float>& vector) {
    double sum = 0;
    for (float value : vector) sum += double(value) * value;
    return std::sqrt(sum);
}

// Walks the length of `a` and indexes `b` with it, so `b` must be at least as long. For {1, 2} and
// {1, 2.5} the result is 0.5. An empty `a` gives 0, which satisfies an upper bound without
// comparing anything.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(double(a[i]) - b[i]));
    return most;
}

// Vectors of the same inputs from two calls agree to rounding: a call's passes run on a team as large as the
// CPUs other programs leave free at that moment, or as one pass per text, which changes the last bits of
// their sums.
void expectSameVectors(const std::vector<std::vector<float>>& actual,
                       const std::vector<std::vector<float>>& expected, const char* what) {
    // A failed ASSERT leaves only this helper, not the calling test. That is enough to keep the
    // loop below from indexing past the shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << what;
        // The bound applies to the worst component, not to an average, so one component that moved
        // by 1e-4 or more fails the check even if the others are equal.
        EXPECT_LT(maxDifference(actual[i], expected[i]), 1e-4) << what;
    }
}

// Four bytes per pixel in the order red, green, blue, alpha, so a side of 64 gives 16384 bytes.
// Alpha is fixed at 255 to agree with the opaque mode passed to the image.
Picture uniformPicture(std::size_t side, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::vector<std::uint8_t> pixels;
    for (std::size_t i = 0; i < side * side; ++i) {
        for (std::uint8_t value : {red, green, blue, std::uint8_t(255)}) pixels.push_back(value);
    }
    return std::make_shared<BitmapImage>(side, side, std::move(pixels), AlphaMode::opaque);
}

// A picture with a left-to-right gradient, so its patches differ.
Picture gradientPicture(std::size_t side) {
    std::vector<std::uint8_t> pixels;
    for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
            // The product is formed in std::size_t, so it does not overflow a byte before the
            // division. With a side of 64, column 0 gives 0 and column 63 gives 255 * 63 / 64 =
            // 251. Green falls as red rises, and blue follows the row number.
            const auto value = static_cast<std::uint8_t>(255 * x / side);
            for (std::uint8_t byte :
                 {value, std::uint8_t(255 - value), std::uint8_t(y % 256), std::uint8_t(255)})
                pixels.push_back(byte);
        }
    }
    return std::make_shared<BitmapImage>(side, side, std::move(pixels), AlphaMode::opaque);
}

// The tiny text model with room for the synthetic tokenizer's ids (and, when `pictures`, for the soft token's
// id, which the text model requires to lie below its vocabulary size).
TextConfiguration textConfiguration(bool pictures = false) {
    TextConfiguration config = testsupport::tinyTextConfiguration();
    // The vocabulary must cover each id the synthetic tokenizer can hand out, or the lookup of a
    // token's row would be out of range. Reaching past the soft token's id takes a larger
    // embedding table, so only the picture tests ask for it.
    config.vocabSize = pictures ? kImageSoftTokenID + 8 : 1024;
    return config;
}

// A model folder: a tiny bfloat16 text model and the synthetic tokenizer with the soft token at its id.
testsupport::CheckpointFolder writeModelFolder(const std::filesystem::path& folder, std::uint64_t seed = 1,
                                               bool pictures = false) {
    // The seed decides the random weights, so the same seed gives the same model in each run. The
    // returned handle is what lets a caller alter config.json or add the vision weights
    // afterwards.
    auto checkpoint = testsupport::writeTextCheckpoint(
        folder, textConfiguration(pictures),
        testsupport::TextCheckpointOptions().withSeed(seed).withDtype(at::kBFloat16));
    testsupport::writeModelTokenizer(folder);
    return checkpoint;
}

// A vision tower of tiny sizes whose rows are as wide as the tiny text model's hidden states.
VisionDimensions tinyVision() {
    VisionDimensions d = testsupport::tinyVisionDimensions();
    d.output = testsupport::tinyTextConfiguration().hiddenSize;
    return d;
}

// Loads the tiny vision tower from the folder's "vision.safetensors" (written with tinyVision's shapes).
std::unique_ptr<const VisionTower> loadTinyVision(const std::filesystem::path& folder, bool float32) {
    const auto dtype = float32 ? at::kFloat : at::kBFloat16;
    // The file is read anew at each load, not kept between loads.
    // AMissingVisionFileFailsUntilItIsBack relies on this when it takes the file away and puts it
    // back.
    const auto arrays = readSafetensors(folder / "vision.safetensors").tensors;
    // The weight store and the model are given the same dtype, so the arrays are prepared in the
    // precision the tower computes in.
    return std::make_unique<VisionModelTower>(std::make_unique<const VisionModel>(
        tinyVision(), WeightStore(arrays, visionTensorShapes(tinyVision()), folder, dtype), dtype));
}

class GemmaEmbedderModelTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each test starts with its own
    // folder and may break the files in it freely.
    TemporaryFolder model;
};

TEST_F(GemmaEmbedderModelTest, TextsBecomeStableUnitVectors) {
    // In 32-bit floats, which run the tiny model faster than bfloat16 does on a CPU.
    writeModelFolder(model.path());
    const GemmaEmbedder embedder("tiny", 768, 280, std::make_shared<TextEncoder>(model.path(), true),
                                 GemmaTokenizer(model.path() / "tokenizer.json"), model.path());
    // Once prompted, the two documents need not have the same number of tokens, so the shorter one
    // may be padded here. The comparison with the lone document further down depends on this call
    // having held both.
    const auto first =
        embedder.embedDocuments({{"", "the quick brown fox"}, {"Notes", "jumps over the dog"}});
    ASSERT_EQ(first.size(), 2u);
    for (const auto& vector : first) {
        ASSERT_EQ(vector.size(), 768u);
        EXPECT_NEAR(norm(vector), 1.0, 1e-4);
    }
    expectSameVectors(embedder.embedDocuments({{"", "the quick brown fox"}, {"Notes", "jumps over the dog"}}),
                      first, "the same documents again");
    // A lower bound is needed beside the upper ones: a model that gave one constant vector for
    // each input would pass the stability checks.
    EXPECT_GT(maxDifference(first[0], first[1]), 1e-3);
    // Padding to a longer neighbour does not change a text's vector beyond rounding.
    const auto alone = embedder.embedDocuments({{"", "the quick brown fox"}});
    EXPECT_LT(maxDifference(alone[0], first[0]), 1e-4);
    expectSameVectors(embedder.embedPassages({{"", "the quick brown fox"}}), alone,
                      "a passage as a document");
    // The same words as the document above, so a difference can only come from the prompt put
    // around them.
    const auto query = embedder.embedQueries({"the quick brown fox"});
    EXPECT_GT(maxDifference(query[0], alone[0]), 1e-3) << "the query prompt differs from the document one";
}

TEST_F(GemmaEmbedderModelTest, TheLoadedEmbedderRunsInBfloat16WhereTheProcessorMultipliesItFast) {
    writeModelFolder(model.path());
    const auto embedder = GemmaEmbedder::load(model.path(), 768, 280, true);
    // The expected precision is worked out on the machine that runs the test, so the test holds
    // both where bfloat16 products are fast and where they are not.
    EXPECT_EQ(embedder->runsInFloat32(), !fastBFloat16Products());
    // The folder holds no nimbret-model.json, which is why the digest's place reads "local"; "/hf"
    // comes from the last argument of load, which asks for the fast tokenizer.
    EXPECT_EQ(embedder->modelID(), "embeddinggemma-2@local/d768/i280/hf");
    EXPECT_EQ(embedder->dimension(), 768);
    const auto vectors = embedder->embedQueries({"the quick brown fox", "x"});
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[1].size(), 768u);
    // The bound is ten times wider than in the 32-bit test, because this run may be in bfloat16,
    // whose values carry far fewer significant bits.
    EXPECT_NEAR(norm(vectors[0]), 1.0, 1e-3);
    EXPECT_GT(embedder->peakMemory(), 0);
}

TEST_F(GemmaEmbedderModelTest, TheTextModelChecksTheLengthOfEveryRowItself) {
    writeModelFolder(model.path());
    const auto encoder = std::make_shared<TextEncoder>(model.path(), true);
    // Ids and mask have the same length, so 8193, one over the limit, is the only rule this batch
    // breaks. The rows go straight to the model's input here, past the limit that the tokenizers
    // keep.
    EXPECT_EQ(embeddingErrorMessage([&] {
                  encoder->encodeTokens({TokenRows::value_type(8193, 5)}, {TokenRows::value_type(8193, 1)},
                                        128);
              }),
              "Invalid text token batch, mask, context (1...8192), or dimensions");
    // The text is short and well formed, so the error comes from the 384 dimensions alone. The
    // message is shared with the length check, and the call with 128 below shows that the same
    // encoder accepts another size.
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encode({"x"}, EmbeddingTask::search, 384); }),
              "Invalid text token batch, mask, context (1...8192), or dimensions");
    EXPECT_EQ(encoder->encode({"x", "a longer text"}, EmbeddingTask::search, 128).size(), 2u);
    EXPECT_EQ(encoder->weightFormat(), "unquantized");
}

TEST_F(GemmaEmbedderModelTest, LoadingReportsProgressAndTheWeightFormat) {
    // The checkpoint is written directly because writeModelFolder has no setting for quantised
    // weights. The 4 returns below as the bit count in "affine4-g64".
    testsupport::writeTextCheckpoint(model.path(), textConfiguration(),
                                     testsupport::TextCheckpointOptions().withQuantize(4));
    testsupport::writeModelTokenizer(model.path());
    std::vector<std::string> progress;
    TextEncoder encoder(model.path(), true, [&](const std::string& step) { progress.push_back(step); });
    // Comparing the whole list fixes the order of the steps and also that none is left out or
    // reported twice.
    EXPECT_EQ(progress, (std::vector<std::string>{"loading_tokenizer", "loading_weights", "ready"}));
    EXPECT_EQ(encoder.weightFormat(), "affine4-g64");
    EXPECT_EQ(encoder.encode({"x"}, EmbeddingTask::raw, 256)[0].size(), 256u);
}

TEST_F(GemmaEmbedderModelTest, LoadingRefusesAFolderWithAMissingOrMismatchedFile) {
    // Each case breaks one file of a good folder; the load fails with the error of the part that reads it.
    struct Case {
        const char* name;
        // Gets the handle of a folder that is complete and loadable, and must change it so that
        // the load fails.
        std::function<void(const testsupport::CheckpointFolder&)> breakFolder;
        // Gets the exception that the load threw and tells whether it is the right one. Cases that
        // fix neither its type nor its text return true for whatever arrives.
        std::function<bool(const std::exception&)> expected;
    };
    const auto message = [](const std::string& text) {
        // The text is captured by value because the returned lambda is stored in the table and
        // runs long after this call's argument is gone. The pointer cast asks for the type as
        // well, so another exception with the same words does not pass.
        return [text](const std::exception& error) {
            return dynamic_cast<const EmbeddingError*>(&error) && error.what() == text;
        };
    };
    const auto remove = [](const char* file) {
        return [file](const testsupport::CheckpointFolder& folder) {
            // Removing a file that does not exist is no error here. A misspelt name would leave
            // the folder whole, and the case would then be reported as "loaded".
            std::filesystem::remove(folder.path() / file);
        };
    };
    const std::vector<Case> cases = {
        {"no tokenizer", remove("tokenizer.json"),
         [](const std::exception& error) {
             return dynamic_cast<const TokenizerLoadError*>(&error) != nullptr;
         }},
        {"no configuration", remove("config.json"), [](const std::exception&) { return true; }},
        {"no weights", remove("model.safetensors"), [](const std::exception&) { return true; }},
        {"other embedding width",
         [](const testsupport::CheckpointFolder& folder) {
             // Starts from the complete configuration and changes one key, so the refusal cannot
             // be due to a key that is absent.
             auto config = json::encode(textConfiguration());
             config["embedding_dim"] = 512;
             folder.setConfigBlock("text_config", config);
         },
         message("Unsupported EmbeddingGemma 2 configuration")},
        {"weights of another configuration",
         [](const testsupport::CheckpointFolder& folder) {
             auto config = textConfiguration();
             // Only the weights come from the wider model; config.json in the tested folder keeps
             // the original width. Each file is therefore valid alone, and the fault shows only
             // when the tensor shapes are compared with the configuration.
             config.hiddenSize *= 2;
             TemporaryFolder other;
             testsupport::writeTextCheckpoint(other.path(), config);
             // The target already exists, and without overwrite_existing the copy itself would
             // throw before the load is reached. It must also happen inside this lambda, since
             // `other` and its files are gone when it returns.
             std::filesystem::copy_file(other.path() / "model.safetensors",
                                        folder.path() / "model.safetensors",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         [](const std::exception& error) {
             // Only the beginning is compared, so the case does not fix what the message says
             // after the colon.
             return dynamic_cast<const EmbeddingError*>(&error) &&
                    std::string(error.what()).starts_with("Invalid tensor shape/precision: ");
         }},
        {"a quantisation description of unknown tensors",
         [](const testsupport::CheckpointFolder& folder) {
             // The description is well formed, but the tensor it names, x.weight, is not one of
             // the checkpoint's.
             folder.writeFile(
                 "quantization.json",
                 R"({"version":1,"mode":"affine","bits":4,"groupSize":64,"shapes":{"x.weight":[64,64]}})");
         },
         message("Unknown quantized tensors")},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's damage from being the reason why the next
        // one fails.
        TemporaryFolder folder;
        const auto checkpoint = writeModelFolder(folder.path());
        c.breakFolder(checkpoint);
        try {
            GemmaEmbedder::load(folder.path(), 768, 280, true);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.expected(error)) << c.name << ": " << error.what();
        }
    }
}

TEST_F(GemmaEmbedderModelTest, TheFastTokenizerMustLoadWhenAskedFor) {
    writeModelFolder(model.path());
    // The general tokenizer reads a description without byte fallback; the fast one refuses it.
    auto description = testsupport::syntheticTokenizer();
    description["model"]["byte_fallback"] = false;
    // This description is written here and not by writeModelTokenizer, so the soft token has to be
    // moved to its id by hand. Otherwise a second difference from a good folder would remain
    // beside byte_fallback.
    for (auto& token : description["added_tokens"]) {
        if (token["content"] == std::string(kImageSoftToken)) token["id"] = kImageSoftTokenID;
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load below opens it.
    std::ofstream(model.path() / "tokenizer.json") << description.dump();
    // With true, a refusal by the fast tokenizer reaches the caller; the embedder does not quietly
    // carry on with the general one. The same folder loads with false below, and its identifier
    // then lacks "/hf".
    EXPECT_THROW(GemmaEmbedder::load(model.path(), 768, 280, true), GemmaTokenizer::LoadError);
    const auto general = GemmaEmbedder::load(model.path(), 768, 280, false);
    EXPECT_EQ(general->modelID(), "embeddinggemma-2@local/d768/i280");
    EXPECT_EQ(general->tokenizeFormatted({"x"}), TokenRows{GeneralTokenizer(model.path()).encode("x")});
}

TEST_F(GemmaEmbedderModelTest, TheModelIdentifierFollowsTheManifestsDigest) {
    writeModelFolder(model.path());
    // The digest has 64 characters, of which the identifier shows the first eight. Each later
    // stream to this path truncates the file, so only the newest manifest is there to read.
    std::ofstream(model.path() / "nimbret-model.json")
        << R"({"source_sha256":")" << std::string(64, 'a') << "\"}";
    const auto first = GemmaEmbedder::load(model.path(), 768, 280, true)->modelID();
    EXPECT_EQ(first, "embeddinggemma-2@aaaaaaaa/d768/i280/hf");
    std::ofstream(model.path() / "nimbret-model.json")
        << R"({"source_sha256":")" << std::string(64, 'b') << "\"}";
    EXPECT_EQ(GemmaEmbedder::load(model.path(), 768, 280, true)->modelID(),
              "embeddinggemma-2@bbbbbbbb/d768/i280/hf");
    // A manifest that cannot be parsed does not stop the load; the identifier falls back to
    // "local", as if there were no manifest.
    std::ofstream(model.path() / "nimbret-model.json") << "{not json";
    EXPECT_EQ(GemmaEmbedder::load(model.path(), 768, 280, true)->modelID(),
              "embeddinggemma-2@local/d768/i280/hf");
}

// Pictures through the real towers: the text model's vocabulary reaches the soft token's id, and the vision
// tower is a tiny one loaded from the folder by the test's loader.
class GemmaEmbedderPictureSlowTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the checkpoint with the large vocabulary is
    // written a single time. The tests share these files, and one that changes them must put them
    // back.
    static void SetUpTestSuite() {
        folder = new TemporaryFolder();
        const auto checkpoint = writeModelFolder(folder->path(), 3, true);
        checkpoint.writeWeights("vision.safetensors", testsupport::randomVisionWeights(tinyVision(), 5));
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    // Only the tokenizer's folder varies; text weights and vision tower come from the shared
    // folder. A test can thus pair the same model with a tokenizer that gives the soft token
    // another id.
    std::shared_ptr<GemmaEmbedder> make(const std::filesystem::path& tokenizerFolder) const {
        // The tower is passed as a function, not as a loaded object, so vision.safetensors is not
        // opened here but when a picture first needs it.
        auto encoder = std::make_shared<TextEncoder>(GeneralTokenizer(tokenizerFolder),
                                                     loadTextModel(folder->path(), true), loadTinyVision);
        return std::make_shared<GemmaEmbedder>("tiny", 256, 70, std::move(encoder),
                                               GemmaTokenizer(tokenizerFolder / "tokenizer.json"),
                                               folder->path());
    }

    // Static because SetUpTestSuite has no fixture object to store it in. It is owned by the suite
    // and must outlive each embedder, which goes back to this path to load the tower.
    static TemporaryFolder* folder;
};

TemporaryFolder* GemmaEmbedderPictureSlowTest::folder = nullptr;

TEST_F(GemmaEmbedderPictureSlowTest, APictureChangesTheVector) {
    const auto embedder = make(folder->path());
    const auto gradient = embedder->embedImages({gradientPicture(64)});
    const auto red = embedder->embedImages({uniformPicture(64, 255, 0, 0)});
    ASSERT_EQ(gradient.size(), 1u);
    ASSERT_EQ(gradient[0].size(), 256u);
    EXPECT_NEAR(norm(gradient[0]), 1.0, 1e-4);
    EXPECT_NEAR(norm(red[0]), 1.0, 1e-4);
    // Both pictures have the same size and so the same prompt, which leaves the pixels as the only
    // source of a difference.
    EXPECT_GT(maxDifference(gradient[0], red[0]), 1e-3);
    expectSameVectors({embedder->prepareImage(gradientPicture(64)).vector()}, gradient,
                      "same picture, same vector");
    // Drops the tower, so the next call has to read the weights from the folder again before it
    // can embed the picture.
    embedder->unloadVision();
    expectSameVectors(embedder->embedImages({gradientPicture(64)}), gradient, "reloaded tower, same vector");
}

TEST_F(GemmaEmbedderPictureSlowTest, MarkersWithoutTheSoftTokensIDFailTheCount) {
    TemporaryFolder plain;
    // Written as it comes, with the soft token still at the synthetic id and not at
    // kImageSoftTokenID. The text model then does not find the places where the picture's rows
    // should go, and the two counts differ.
    std::ofstream(plain.path() / "tokenizer.json") << testsupport::syntheticTokenizer().dump();
    const auto embedder = make(plain.path());
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->embedImages({gradientPicture(64)}); }),
              "Media token/feature count mismatch");
}

}  // namespace
}  // namespace nimbret

namespace nimbret {
namespace {

TEST_F(GemmaEmbedderPictureSlowTest, AMissingVisionFileFailsUntilItIsBack) {
    const auto embedder = make(folder->path());
    const auto weights = folder->path() / "vision.safetensors";
    const auto away = folder->path() / "vision.safetensors.away";
    // Renamed and not deleted, because the other tests of the suite need the same file. The
    // embedder was made just above and has no tower yet, so the next picture must open the file.
    std::filesystem::rename(weights, away);
    // EXPECT_THROW lets the test go on after a failure, so the file is moved back in that case
    // too.
    EXPECT_THROW(embedder->embedImages({gradientPicture(64)}), std::filesystem::filesystem_error);
    std::filesystem::rename(away, weights);
    EXPECT_EQ(embedder->embedImages({gradientPicture(64)})[0].size(), 256u);
}

}  // namespace
}  // namespace nimbret
