// A model installed from the catalogue is what the engine loads: the served files are a small random
// checkpoint of the real text model with its tokenizer, and the installed folder passes the engine's
// installed test and loads with the Gemma embedder.

#include <cmath>

#include "embedder/GemmaEmbedder.h"
#include "support/FakeTowers.h"
#include "support/TextCheckpoint.h"
#include "tests/downloads/InstallerFixture.h"

namespace nimbret {
namespace {

class InstalledModelTest : public testsupport::InstallerFixture {};

TEST_F(InstalledModelTest, TheInstalledFolderLoadsWithTheGemmaEmbedder) {
    testsupport::TemporaryFolder source;
    auto config = testsupport::tinyTextConfiguration();
    config.vocabSize = 1024;
    testsupport::writeTextCheckpoint(
        source.path(), config, testsupport::TextCheckpointOptions().withSeed(7).withDtype(at::kBFloat16));
    testsupport::writeModelTokenizer(source.path());

    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(source.path())) {
        files.emplace_back(entry.path().filename().string(), testsupport::fileContents(entry.path()));
    }
    std::sort(files.begin(), files.end());
    const auto descriptor = publish(files);
    ASSERT_NO_THROW(descriptor.validate(prefix()));

    const auto subject = installer(descriptor);
    subject->start(false);
    ASSERT_EQ(finished(*subject).phase, ModelDownloadStatus::Phase::ready)
        << finished(*subject).error.value_or("");
    EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));

    const auto embedder = GemmaEmbedder::load(ModelAssets::folder(descriptor, root.path()), 768, 280, true);
    const auto vectors = embedder->embedQueries({"where did I put the train tickets"});
    ASSERT_EQ(vectors.size(), 1u);
    ASSERT_EQ(vectors[0].size(), 768u);
    double sum = 0;
    for (float value : vectors[0]) sum += double(value) * value;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-3);
}

}  // namespace
}  // namespace nimbret
