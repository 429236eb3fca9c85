// The engine's load: the installed-model check before anything is loaded, the model folder, and the data
// folder and chat database chosen by the home override.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "engine/EngineLoader.h"
#include "messages/ChatDatabase.h"
#include "platform/json/Json.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

// Gives the loader an engine to return. The tests look at the configuration it was started with
// and never call it.
class NoEngine : public HostedEngine {
  public:
    std::vector<std::uint8_t> handle(EngineMethod, const std::vector<std::uint8_t>&) override { return {}; }
    void shutdown() override {}
};

class EngineLoaderTest : public ::testing::Test {
  protected:
    // The model as the download service leaves it: its files at their sizes and the marker.
    void install() const {
        std::filesystem::create_directories(ModelAssets::folder(descriptor, root.path()));
        // Five bytes, as the descriptor says, but their digest is not the descriptor's 64 letters
        // "a". The tests that install this model therefore rely on the load not hashing the file.
        root.write("tiny-model/weights.bin", "12345");
        root.write("tiny-model/verified.json", json::encodeText(descriptor));
    }

    // The callbacks capture the fixture and record their arguments in it, so a loader must not
    // outlive its test.
    EngineLoader loader() {
        return EngineLoader({
            .descriptor = [this] { return descriptor; },
            .modelsRoot = root.path(),
            .applicationSupport = support.path(),
            .loadEmbedder =
                [this](const std::filesystem::path& folder) {
                    // Recorded before the possible throw, so a failed embedder load still leaves
                    // its folder in the list.
                    modelFolders.push_back(folder);
                    if (embedderFailure) throw std::runtime_error(*embedderFailure);
                    return std::make_shared<HashingEmbedder>(8);
                },
            .startEngine =
                [this](EngineConfiguration configuration) {
                    configurations.push_back(configuration);
                    return std::make_shared<NoEngine>();
                },
        });
    }

    const ModelDescriptor descriptor{"tiny-model",
                                     *URL::parse("https://catalogue.example/models/tiny-model/"),
                                     {{"weights.bin", 5, std::string(64, 'a')}}};
    // Models and application data have separate roots, so a path built from the wrong one fails
    // the comparisons.
    testsupport::TemporaryFolder root;
    testsupport::TemporaryFolder support;
    // While this is empty the embedder loads; a text set here becomes the error thrown instead.
    std::optional<std::string> embedderFailure;
    std::vector<std::filesystem::path> modelFolders;
    std::vector<EngineConfiguration> configurations;
};

TEST_F(EngineLoaderTest, AModelThatIsNotInstalledFailsTheLoadBeforeAnythingIsLoaded) {
    // Downloaded, but not verified yet.
    std::filesystem::create_directories(root / "tiny-model");
    // The size is right and only the marker is absent, so it is the missing marker that fails the
    // load.
    root.write("tiny-model/weights.bin", "12345");
    try {
        loader().load({});
        ADD_FAILURE() << "loaded without an installed model";
    } catch (const ModelAssetError& error) {
        EXPECT_EQ(error.kind(), ModelAssetError::Kind::missing);
        EXPECT_STREQ(error.what(), "The on-device model is still downloading.");
    }
    // Both callbacks record their calls, so two empty lists prove that the check came before
    // either of them.
    EXPECT_TRUE(modelFolders.empty());
    EXPECT_TRUE(configurations.empty());
}

TEST_F(EngineLoaderTest, TheHomeOverrideChoosesTheDemoFolderWithoutAChatDatabase) {
    install();
    SourceSettings demo;
    demo.homeOverride = "/home/me/Demo";
    demo.notes = false;
    // One loader serves both loads, which shows that the settings belong to each load and not to
    // the loader.
    const auto subject = loader();
    subject.load({});
    subject.load(demo);
    ASSERT_EQ(configurations.size(), 2u);
    // The override moves the data folder but not the model: both loads read the same model folder.
    EXPECT_EQ(modelFolders, std::vector<std::filesystem::path>(2, root / "tiny-model"));

    EXPECT_EQ(configurations[0].folder, support / "Nimbret");
    EXPECT_EQ(configurations[0].messagesURL, ChatDatabase::defaultURL());
    EXPECT_EQ(configurations[0].settings, SourceSettings{});
    EXPECT_EQ(configurations[1].folder, support / "Nimbret-Demo");
    // With a home override there is no chat database at all, rather than the default one of the
    // real home.
    EXPECT_EQ(configurations[1].messagesURL, std::nullopt);
    EXPECT_EQ(configurations[1].settings, demo);
    EXPECT_NE(configurations[1].embedder, nullptr);
}

TEST_F(EngineLoaderTest, AnEmbedderThatFailsToLoadFailsTheLoadWithItsError) {
    install();
    embedderFailure = "The model's configuration isn't valid.";
    try {
        loader().load({});
        ADD_FAILURE() << "loaded without an embedder";
    } catch (const std::runtime_error& error) {
        // The text must arrive unchanged, without the loader wrapping or replacing the embedder's
        // error.
        EXPECT_EQ(error.what(), *embedderFailure);
    }
    // The embedder is loaded before the engine is started, so its failure leaves no configuration
    // behind.
    EXPECT_TRUE(configurations.empty());
}

}  // namespace
}  // namespace nimbret
