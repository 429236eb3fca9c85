// WAV files for the audio path: a file it can't use fails with EmbeddingError alone; a loaded clip holds
// 161 to 480000 samples, each a 16-bit sample over 32768.

#include <cmath>

#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "tests/EmbeddingGemma2/audio/WavFile.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    using testsupport::WavFile;
    const auto tone = testsupport::tone(400, {440.0, 1000.0}, 0.4);
    seeds.add("plain.wav", WavFile().format().data(tone).bytes());
    // RIFF pads chunks to an even length, which makes the 3-byte payload a case of its own.
    seeds.add("chunks.wav",
              WavFile().chunk("LIST", {1, 2, 3}).format(1, 1, 16000, 2, 16, 18).data(tone).bytes());
    // Uses the shortest clip that loads, 161 samples, and puts the data ahead of the format that
    // describes it.
    seeds.add("data-first.wav", WavFile().data(testsupport::tone(161, {200.0}, 0.9)).format().bytes());
    // Two channels of 2 bytes each make the 4-byte frame.
    seeds.add("stereo.wav", WavFile().format(1, 2, 16000, 4).data(tone).bytes());
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const auto file = fuzz::writeInputFile("clip.wav", {data, size});
    std::vector<float> samples;
    try {
        samples = AudioProcessor::loadWAV(file);
    } catch (const EmbeddingError&) {
        return 0;
    }
    NIMBRET_PROMISE(samples.size() >= AudioProcessor::minimumSamples &&
                    samples.size() <= AudioProcessor::maximumSamples);
    for (const float sample : samples) {
        // ldexp by 15 multiplies by 32768 without rounding, so the result is whole only for k /
        // 32768: 0.5 gives 16384. The range is open above because the largest sample is 32767 /
        // 32768, and a NaN fails the comparisons.
        NIMBRET_PROMISE(sample >= -1.0f && sample < 1.0f &&
                        std::ldexp(sample, 15) == std::trunc(std::ldexp(sample, 15)));
    }
    return 0;
}
