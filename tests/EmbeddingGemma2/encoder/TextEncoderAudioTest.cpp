/*
 * Drives TextEncoder's audio path with fake towers, so that what reaches each model can be checked
 * without real weights. The fixture writes a tokenizer that knows the audio markers, then builds
 * an encoder whose text tower and audio loader report into two shared logs. Tests steer the fakes
 * by setting fields of those logs, call the encoder, and read the logs back. A clip can be encoded
 * only between enableAudio and disableAudio, and the last test swaps the fake loader for the
 * default one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "EmbeddingGemma2/encoder/TextEncoder.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/FakeTowers.h"
#include "tests/EmbeddingGemma2/audio/WavFile.h"

namespace nimbret {
namespace {

using testsupport::embeddingErrorMessage;
using testsupport::FakeTextLog;
using testsupport::TemporaryFolder;

// What the fake audio tower did and how it should answer.
struct FakeAudioLog {
    std::vector<bool> loadPrecisions;    // the float32 flag of every load attempt
    std::optional<std::string> failure;  // makes loads throw EmbeddingError with this message
    int forwards = 0;
};

// Soft tokens [softTokenCount, 512] holding the clip's mean feature value.
class FakeAudioTower final : public AudioTower {
  public:
    explicit FakeAudioTower(std::shared_ptr<FakeAudioLog> log) : log_(std::move(log)) {}

    // The result depends on the clip only through its mean, which is enough for equal features to
    // give equal rows. Each value is divided by the count before it is added, so the sum is
    // already the mean; with no features the loop is skipped and the mean stays 0.
    at::Tensor forward(const PreparedAudio& audio) const override {
        ++log_->forwards;
        double mean = 0;
        for (float value : audio.features) mean += value / static_cast<double>(audio.features.size());
        return at::full({static_cast<std::int64_t>(audio.softTokenCount()), 512}, mean, at::kBFloat16);
    }

  private:
    std::shared_ptr<FakeAudioLog> log_;
};

// The loader and each tower it makes hold the same log as the test, so a test can set `failure`
// after the encoder is built and the next load will see it.
AudioLoader fakeAudioLoader(std::shared_ptr<FakeAudioLog> log) {
    return [log](const std::filesystem::path&, bool float32) -> std::unique_ptr<const AudioTower> {
        // Recorded before the throw, so that failed loads are counted too.
        log->loadPrecisions.push_back(float32);
        if (log->failure) throw EmbeddingError::invalid(*log->failure);
        return std::make_unique<FakeAudioTower>(log);
    };
}

// The synthetic tokenizer with the audio markers added, its soft token at the text model's id.
void writeAudioTokenizer(const TemporaryFolder& folder) {
    auto tokenizer = testsupport::syntheticTokenizer();
    std::int64_t id = 258890;
    for (std::string_view marker : {kAudioOpeningMarker, kAudioSoftToken, kAudioClosingMarker}) {
        // Only the opening and closing markers take a number from the counter: they become 258890
        // and 258891, while the soft token gets the fixed id that the text model looks for.
        tokenizer["added_tokens"].push_back({{"id", marker == kAudioSoftToken ? kAudioSoftTokenID : id++},
                                             {"content", std::string(marker)},
                                             {"single_word", false},
                                             {"lstrip", false},
                                             {"rstrip", false},
                                             {"normalized", false},
                                             {"special", true}});
    }
    folder.write("tokenizer.json", tokenizer.dump());
}

// One second of a sine at 16 kHz with amplitude 0.4; 0.05 radians per sample is about 127 Hz.
PreparedAudio oneSecond() {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    return AudioProcessor::prepare(samples, 16000);
}

// The logs and the folder are set up by their member initialisers before the constructor body
// runs, so the body can write the tokenizer file first and then load it into the encoder.
class TextEncoderAudioTest : public ::testing::Test {
  protected:
    TextEncoderAudioTest() {
        writeAudioTokenizer(folder);
        encoder = std::make_shared<TextEncoder>(GeneralTokenizer(folder.path()),
                                                std::make_unique<testsupport::FakeTextTower>(text),
                                                testsupport::fakeVisionLoader(text), fakeAudioLoader(audio));
    }

    TemporaryFolder folder;
    std::shared_ptr<FakeTextLog> text = std::make_shared<FakeTextLog>();
    std::shared_ptr<FakeAudioLog> audio = std::make_shared<FakeAudioLog>();
    std::shared_ptr<TextEncoder> encoder;
};

TEST_F(TextEncoderAudioTest, MarkersHoldOneSoftTokenPerCount) {
    const std::string message = "Audio soft-token count must be 1...750";
    // The counts just outside both ends of the range, 0 and 751, share one message; 1 and 750 are
    // accepted below.
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->audioTokenIDs(0); }), message);
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->audioTokenIDs(751); }), message);
    const GeneralTokenizer tokenizer(folder.path());
    const auto one = encoder->audioTokenIDs(1);
    EXPECT_EQ(one, tokenizer.encode("<|audio><|audio|><audio|>"));
    const auto most = encoder->audioTokenIDs(750);
    EXPECT_EQ(std::count(most.begin(), most.end(), kAudioSoftTokenID), 750);
    // Going from 1 to 750 soft tokens adds 749 ids and nothing else, so the markers around them
    // appear once whatever the count.
    EXPECT_EQ(most.size(), one.size() + 749);
}

TEST_F(TextEncoderAudioTest, ClipsNeedTheAudioTowerLoaded) {
    const PreparedAudio clip = oneSecond();
    const std::string message = "Load audio weights with enableAudio first";
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeAudio(clip, 768); }), message);
    encoder->enableAudio(folder.path());
    EXPECT_EQ(encoder->encodeAudio(clip, 768).size(), 768u);
    encoder->disableAudio();
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeAudio(clip, 768); }), message);
    // Three calls were made but only the middle one reached the tower; the refused ones stopped
    // before any forward pass.
    EXPECT_EQ(audio->forwards, 1);
}

TEST_F(TextEncoderAudioTest, OneSecondRunsAsOneRowOf25SoftTokens) {
    // Set after the encoder is built but before the load. The loader still receives true, so the
    // precision is taken from the text model at load time.
    text->float32 = true;
    encoder->enableAudio(folder.path());
    const PreparedAudio clip = oneSecond();
    ASSERT_EQ(clip.softTokenCount(), 25u);
    const auto vector = encoder->encodeAudio(clip, 256);
    EXPECT_EQ(vector.size(), 256u);
    double length = 0;
    // The squares add up to 1 because the encoder returns unit vectors, also when cut to 256
    // dimensions.
    for (float v : vector) length += v * v;
    EXPECT_NEAR(length, 1.0, 1e-5);

    const auto calls = text->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.ids, (TokenRows{encoder->audioTokenIDs(25)}));
    // A single clip needs no padding, so the mask is 1 for the whole row, markers included.
    EXPECT_EQ(call.mask, (TokenRows{std::vector<std::int64_t>(call.ids[0].size(), 1)}));
    EXPECT_EQ(call.dimensions, 256);
    EXPECT_EQ(call.mediaToken, kAudioSoftTokenID);
    // One row per soft token: the 25 rows fill the 25 placeholders in the ids.
    EXPECT_EQ(call.mediaShape, (std::vector<std::int64_t>{25, 512}));
    EXPECT_EQ(audio->loadPrecisions, (std::vector<bool>{true}));
}

TEST_F(TextEncoderAudioTest, ChecksComeBeforeTheTowerRunsAndAFailedLoadKeepsTheOldTower) {
    encoder->enableAudio(folder.path());
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeAudio(oneSecond(), 384); }),
              "Unsupported embedding dimensions");
    EXPECT_EQ(audio->forwards, 0);

    // From here on loads throw, but the tower that is already loaded never looks at this field, so
    // encoding goes on working.
    audio->failure = "Unsupported audio configuration";
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->enableAudio(folder.path()); }),
              "Unsupported audio configuration");
    EXPECT_EQ(encoder->encodeAudio(oneSecond(), 128).size(), 128u) << "old tower kept";

    // Left to the end because the flag stays set and would spoil later encodings.
    text->nonFinite = true;
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeAudio(oneSecond(), 128); }),
              "Non-finite audio embedding");
}

TEST_F(TextEncoderAudioTest, WavFilesAreReadPreparedAndEncoded) {
    encoder->enableAudio(folder.path());
    const auto pcm = nimbret::testsupport::tone(16000, {440.0}, 0.3);
    nimbret::testsupport::WavFile().format().data(pcm).write(folder.path() / "clip.wav");
    std::vector<float> samples(pcm.size());
    // Dividing by 32768 maps 16-bit samples to [-1, 1), for example 16384 to 0.5. The vectors are
    // compared for exact equality, so this scaling has to agree with the one used when the file is
    // read.
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    EXPECT_EQ(encoder->encodeAudio(folder.path() / "clip.wav", 512),
              encoder->encodeAudio(AudioProcessor::prepare(samples, 16000), 512));

    // The samples are the ones accepted above and only the format fields differ, so the refusal
    // comes from the header and not from the data.
    nimbret::testsupport::WavFile().format(1, 2, 16000, 4).data(pcm).write(folder.path() / "stereo.wav");
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeAudio(folder.path() / "stereo.wav", 512); }),
              "Only mono 16kHz PCM16 WAV is supported; resample/downmix explicitly");
}

TEST_F(TextEncoderAudioTest, TheDefaultLoaderIsTheAudioModel) {
    // No audio loader is passed, so the constructor's default is used. The fake has no failure set
    // here, which means that the configuration error below can only come from the default loader.
    TextEncoder real(GeneralTokenizer(folder.path()), std::make_unique<testsupport::FakeTextTower>(text),
                     testsupport::fakeVisionLoader(text));
    folder.write("config.json", nlohmann::json{{"audio_config", {{"hidden_size", 1024}}}}.dump());
    EXPECT_EQ(embeddingErrorMessage([&] { real.enableAudio(folder.path()); }),
              "Unsupported audio configuration");
    // A failed first load leaves the encoder without a tower, just as if enableAudio had not been
    // called.
    EXPECT_EQ(embeddingErrorMessage([&] { real.encodeAudio(oneSecond(), 128); }),
              "Load audio weights with enableAudio first");
}

}  // namespace
}  // namespace nimbret
