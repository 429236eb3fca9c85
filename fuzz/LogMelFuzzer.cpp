// Log-mel preparation of raw samples (the input's bytes as 32-bit floats; a length that is not a multiple of
// four asks for 8000 samples per second): samples it can't use fail with EmbeddingError alone; otherwise
// every frame of the clip is there, computed frames are finite, empty ones are zeros, and at least one frame
// is computed.

#include <cmath>
#include <cstring>

#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "tests/EmbeddingGemma2/audio/WavFile.h"

namespace nimbret::fuzz {

namespace {

std::string floatBytes(const std::vector<std::int16_t>& samples) {
    std::string bytes(samples.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float value = static_cast<float>(samples[i]) / 32768.0f;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("shortest", floatBytes(testsupport::tone(161, {300.0}, 0.5)));
    seeds.add("tones", floatBytes(testsupport::tone(1000, {440.0, 3000.0}, 0.45)));
    seeds.add("silence", floatBytes(std::vector<std::int16_t>(700, 0)));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    const int rate = size % sizeof(float) == 0 ? AudioProcessor::sampleRate : 8000;
    PreparedAudio prepared;
    try {
        prepared = AudioProcessor::prepare(samples, rate);
    } catch (const EmbeddingError&) {
        return 0;
    }
    const std::size_t rounded = (samples.size() + 127) / 128 * 128;
    NIMBRET_PROMISE(prepared.sampleCount == samples.size());
    NIMBRET_PROMISE(prepared.frames() == (rounded - 161) / 160 + 1);
    NIMBRET_PROMISE(prepared.features.size() == prepared.frames() * PreparedAudio::melBins);
    std::size_t computed = 0;
    for (std::size_t t = 0; t < prepared.frames(); ++t) {
        NIMBRET_PROMISE(prepared.mask[t] == 0 || prepared.mask[t] == 1);
        computed += static_cast<std::size_t>(prepared.mask[t]);
        for (std::size_t m = 0; m < PreparedAudio::melBins; ++m) {
            const float value = prepared.features[t * PreparedAudio::melBins + m];
            NIMBRET_PROMISE(prepared.mask[t] ? std::isfinite(value) : value == 0.0f);
        }
    }
    NIMBRET_PROMISE(computed >= 1);
    return 0;
}
