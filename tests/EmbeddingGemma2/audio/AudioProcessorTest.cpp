/*
 * Follows audio from WAV bytes to log-mel features: loadWAV turns a file into float samples, and
 * prepare turns samples into features with a frame mask. Files are assembled by WavFile, so a
 * refusal case can spoil one property of a clip and expect the exact message. Both stages enforce
 * the limit of 161 to 480000 samples, each with its own message. The closing test sends two tones
 * through both stages and compares the result with a direct calculation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "WavFile.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::WavFile;

class AudioProcessorTest : public ::testing::Test {
  protected:
    // The default name is the same for all cases of a loop, so a file must be loaded before the
    // next one is written.
    std::filesystem::path write(const WavFile& wav, const std::string& name = "clip.wav") {
        auto file = folder_ / name;
        wav.write(file);
        return file;
    }

    testsupport::TemporaryFolder folder_;
};

std::vector<std::int16_t> silence(std::size_t count) {
    return std::vector<std::int16_t>(count, 0);
}

constexpr const char* sizeMessage = "WAV size is invalid or exceeds clip limit";
constexpr const char* riffMessage = "Expected RIFF WAV";
constexpr const char* truncatedMessage = "Truncated WAV chunk";
constexpr const char* formatMessage = "Only mono 16kHz PCM16 WAV is supported; resample/downmix explicitly";
constexpr const char* missingMessage = "Missing WAV PCM data";
// loadWAV reports a bad sample count with this message; prepare uses the next one for the count,
// the rate and the values alike.
constexpr const char* countMessage = "Audio must contain 161...480000 samples (up to 30 seconds)";
constexpr const char* samplesMessage = "Expected finite mono16kHz samples in [-1,1], length161...480000";

TEST_F(AudioProcessorTest, RefusesBadFilesWithTheirMessages) {
    struct Case {
        const char* name;
        WavFile wav;
        const char* message;
    };
    // The sizes sit right at the limits. The first file has 12 header bytes and 31 more, one short
    // of the 44 that a header with an empty data chunk takes. For the largest, 999,978 samples
    // take 1,999,956 bytes, and 44 header bytes make exactly 2,000,000. The two cut-short chunks
    // declare 9 and 8 bytes but hold 3 and 7.
    std::vector<Case> cases = {
        {"43 bytes", WavFile().raw(std::vector<std::uint8_t>(31, 0)), sizeMessage},
        // 44 header bytes and 1,999,958 bytes of samples.
        {"over 2,000,000 bytes", WavFile().format().data(silence(999'979)), sizeMessage},
        // Exactly 2,000,000 bytes is within the size limit; the clip is then too long.
        {"2,000,000 bytes", WavFile().format().data(silence(999'978)), countMessage},
        {"RIFX", WavFile().format().data(silence(200)).set(3, 'X'), riffMessage},
        {"WAVE missing", WavFile().format().data(silence(200)).set(8, 'A'), riffMessage},
        {"last chunk cut short",
         WavFile().format().data(silence(200)).raw({'L', 'I', 'S', 'T', 9, 0, 0, 0, 1, 2, 3}),
         truncatedMessage},
        {"body one byte past the end",
         WavFile().format().data(silence(200)).raw({'j', 'u', 'n', 'k', 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}),
         truncatedMessage},
        {"fmt of 14 bytes", WavFile().format(1, 1, 16000, 2, 16, 14).data(silence(200)), formatMessage},
        {"44.1 kHz", WavFile().format(1, 1, 44100).data(silence(200)), formatMessage},
        {"stereo", WavFile().format(1, 2, 16000, 4).data(silence(200)), formatMessage},
        {"float samples", WavFile().format(3, 1, 16000, 4, 32).data(silence(200)), formatMessage},
        {"8-bit samples", WavFile().format(1, 1, 16000, 1, 8).data(silence(200)), formatMessage},
        {"block alignment 4", WavFile().format(1, 1, 16000, 4, 16).data(silence(200)), formatMessage},
        {"no fmt chunk", WavFile().data(silence(200)), missingMessage},
        {"no data chunk", WavFile().format().chunk("LIST", std::vector<std::uint8_t>(64, 0)), missingMessage},
        {"odd number of data bytes", WavFile().format().chunk("data", std::vector<std::uint8_t>(401, 0)),
         missingMessage},
        {"160 samples", WavFile().format().data(silence(160)), countMessage},
        {"480001 samples", WavFile().format().data(silence(480'001)), countMessage},
    };
    for (const Case& c : cases) {
        auto file = write(c.wav);
        EXPECT_EQ(testsupport::embeddingErrorMessage([&] { AudioProcessor::loadWAV(file); }), c.message)
            << c.name;
    }
}

TEST_F(AudioProcessorTest, ReadsSamplesAcrossChunkLayouts) {
    // 161 samples is the shortest clip accepted, so the first and last sample also mark the ends
    // of the smallest valid file.
    std::vector<std::int16_t> samples = silence(161);
    samples[0] = -32768;
    samples[1] = 32767;
    samples[2] = -1;
    samples[160] = 16384;
    // Samples are divided by 32768, so -32768 gives exactly -1 while 32767 stays just below 1.
    // Dividing a 16-bit integer by a power of two is exact in float, which is why the test can
    // compare without a tolerance.
    std::vector<float> expected(161, 0.0f);
    expected[0] = -1.0f;
    expected[1] = 32767.0f / 32768.0f;
    expected[2] = -1.0f / 32768.0f;
    expected[160] = 0.5f;

    struct Case {
        const char* name;
        WavFile wav;
    };
    // The chunks may come in either order, so the format cannot be taken for granted when the data
    // chunk is met. In the replacement case the earlier chunk has 300 samples and the later 161,
    // so keeping or joining the earlier one would show in the length.
    std::vector<Case> cases = {
        {"plain", WavFile().format().data(samples)},
        // The pad byte after an odd-sized chunk must be skipped, not read as the next chunk's first byte.
        {"odd chunk before data", WavFile().format().chunk("LIST", {1, 2, 3}).data(samples)},
        {"data before fmt", WavFile().data(samples).format()},
        {"long fmt chunk", WavFile().format(1, 1, 16000, 2, 16, 18).data(samples)},
        {"later data replaces earlier", WavFile().format().data(silence(300)).data(samples)},
        {"trailing bytes shorter than a chunk header", WavFile().format().data(samples).raw({0, 0, 0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioProcessor::loadWAV(write(c.wav)), expected) << c.name;
    }
}

TEST_F(AudioProcessorTest, AFileThatCannotBeReadFailsWithTheSystemError) {
    EXPECT_THROW(AudioProcessor::loadWAV(folder_ / "absent.wav"), std::system_error);
    // A folder exists but has no bytes to read, so testing for existence alone would not cover
    // this case.
    EXPECT_THROW(AudioProcessor::loadWAV(folder_.path()), std::system_error);
}

TEST(AudioFeatures, FrameCountsMasksAndSoftTokens) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
        std::size_t validFrames;
        std::size_t softTokens;
    };
    // In all five cases the valid frames number (samples - 1) / 160 rounded down, and the soft
    // tokens are a quarter of that rounded up: 1100 samples give 6 valid frames and 2 tokens. The
    // total can be one higher than the valid count, as for 320 and 1100 samples.
    for (Case c : {Case{161, 1, 1, 1}, Case{320, 2, 1, 1}, Case{1100, 7, 6, 2}, Case{16000, 99, 99, 25},
                   Case{480000, 2999, 2999, 750}}) {
        std::vector<float> samples(c.samples, 0.25f);
        PreparedAudio prepared = AudioProcessor::prepare(samples, 16000);
        ASSERT_EQ(prepared.frames(), c.frames) << c.samples;
        EXPECT_EQ(prepared.sampleCount, c.samples);
        EXPECT_EQ(prepared.features.size(), c.frames * 128);
        std::vector<std::int32_t> mask(c.frames, 0);
        std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(c.validFrames), 1);
        EXPECT_EQ(prepared.mask, mask) << c.samples;
        EXPECT_EQ(prepared.softTokenCount(), c.softTokens) << c.samples;
        // An exact zero is not what silence would give: with the 0.001 floor, a silent valid frame
        // holds log(0.001), about -6.9.
        for (std::size_t i = c.validFrames * 128; i < prepared.features.size(); ++i) {
            ASSERT_EQ(prepared.features[i], 0.0f) << "empty frames hold zeros";
        }
    }
}

TEST(AudioFeatures, RefusesSamplesOutsideTheLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> samples;
        int rate;
    };
    // 400 samples is within the count limits, so the one altered value is the sole reason for a
    // refusal.
    auto with = [](float value) {
        std::vector<float> samples(400, 0.0f);
        samples[123] = value;
        return samples;
    };
    // nextafter gives the closest float beyond the limit, so even the smallest excess must be
    // refused.
    for (const Case& c : {Case{"160 samples", std::vector<float>(160, 0.0f), 16000},
                          Case{"480001 samples", std::vector<float>(480'001, 0.0f), 16000},
                          Case{"44.1 kHz", std::vector<float>(400, 0.0f), 44100},
                          Case{"NaN", with(nan), 16000}, Case{"infinity", with(-infinity), 16000},
                          Case{"just above 1", with(std::nextafter(1.0f, 2.0f)), 16000},
                          Case{"just below -1", with(std::nextafter(-1.0f, -2.0f)), 16000}}) {
        EXPECT_EQ(testsupport::embeddingErrorMessage([&] { AudioProcessor::prepare(c.samples, c.rate); }),
                  samplesMessage)
            << c.name;
    }
    // The range includes both ends: 1 and -1 are accepted in the same clip.
    std::vector<float> extremes = with(1.0f);
    extremes[200] = -1.0f;
    EXPECT_EQ(AudioProcessor::prepare(extremes, 16000).frames(), 3u);
}

// Log-mel features by the textbook formulas: a direct DFT, the mel scale's own definition for the edges.
std::vector<float> referenceFeatures(const std::vector<float>& samples, std::size_t frames,
                                     std::size_t validFrames) {
    auto melOf = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hzOf = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    // 128 triangular bands need 130 edges, because band m rises from edge m to m + 1 and falls to
    // m + 2. The edges are evenly spaced in mel from 0 to 8000 Hz, half the sample rate.
    std::vector<double> edges(130);
    for (std::size_t j = 0; j < edges.size(); ++j)
        edges[j] = hzOf(melOf(8000.0) * static_cast<double>(j) / 129.0);

    std::vector<float> features(frames * 128, 0.0f);
    const long count = static_cast<long>(samples.size());
    // Frames past the valid ones are not computed and keep the zeros they were created with.
    for (std::size_t t = 0; t < validFrames; ++t) {
        std::vector<double> frame(512, 0.0);
        for (long k = 0; k < 320; ++k) {
            // Frames are 320 samples long and start 160 apart, the first one 160 samples before
            // the clip. Frame 0 covers -160 to 159, so its first half stays zero; frame 5 covers
            // 640 to 959.
            long index = static_cast<long>(t) * 160 - 160 + k;
            // A Hann window of the periodic kind, since it divides by 320 and not 319: it is 0 at
            // k = 0 and 1 at k = 160.
            double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 320.0);
            if (index >= 0 && index < count) frame[static_cast<std::size_t>(k)] = window * samples[index];
        }
        // The 320 windowed samples sit in a 512-point frame padded with zeros. For real input the
        // bins above 256 mirror the lower ones, so 257 are enough, spaced 31.25 Hz apart.
        std::vector<double> magnitude(257);
        for (std::size_t bin = 0; bin < 257; ++bin) {
            std::complex<double> sum = 0;
            for (std::size_t n = 0; n < 512; ++n) {
                sum += frame[n] *
                       std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(bin * n) / 512.0);
            }
            magnitude[bin] = std::abs(sum);
        }
        for (std::size_t m = 0; m < 128; ++m) {
            double energy = 0;
            for (std::size_t bin = 0; bin < 257; ++bin) {
                double f = static_cast<double>(bin) * 16000.0 / 512.0;
                double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
                double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
                // The smaller of the two slopes forms the triangle, with 1 at the middle edge;
                // outside the band it is negative and becomes 0. The weights apply to the
                // magnitude, not to its square.
                energy += magnitude[bin] * std::max(0.0, std::min(up, down));
            }
            features[t * 128 + m] = static_cast<float>(std::log(energy + 0.001));
        }
    }
    return features;
}

TEST_F(AudioProcessorTest, AToneFromAWavFileGivesTheReferenceLogMelFeatures) {
    // 1100 samples: 7 frames of which the last is empty; two tones in different mel bands plus silence at the
    // start, so the first frame's zero half and the 0.001 floor both matter.
    std::vector<std::int16_t> pcm = testsupport::tone(1100, {440.0, 3000.0}, 0.4);
    std::fill(pcm.begin(), pcm.begin() + 100, 0);
    std::vector<float> samples = AudioProcessor::loadWAV(write(WavFile().format().data(pcm)));
    ASSERT_EQ(samples.size(), 1100u);

    PreparedAudio prepared = AudioProcessor::prepare(samples, 16000);
    ASSERT_EQ(prepared.frames(), 7u);
    std::vector<float> expected = referenceFeatures(samples, 7, 6);
    float largest = -1e9f;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The tolerance applies to logarithms, so it bounds the relative error of the band sums,
        // floor included, at about 0.02 percent.
        ASSERT_NEAR(prepared.features[i], expected[i], 2e-4f) << "frame " << i / 128 << " mel " << i % 128;
        largest = std::max(largest, expected[i]);
    }
    // The tones must actually light up some bands for the comparison to mean anything.
    EXPECT_GT(largest, 2.0f);
}

}  // namespace
}  // namespace nimbret
