#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbret {

// The log-mel frames of one clip, ready for the audio tower.
struct PreparedAudio {
    static constexpr std::size_t melBins = 128;

    // frames() × 128 natural-log mel energies, frame-major (value m of frame t at t × 128 + m); frames whose
    // mask is 0 hold zeros.
    std::vector<float> features;
    // One entry per frame: 1 for a frame computed from samples, 0 for a frame left empty.
    std::vector<std::int32_t> mask;
    // The number of input samples.
    std::size_t sampleCount = 0;

    std::size_t frames() const { return mask.size(); }

    // The sum of the mask at frames 0, 4, 8, …: the number of rows the audio tower returns for this clip.
    std::size_t softTokenCount() const {
        std::size_t count = 0;
        for (std::size_t t = 0; t < mask.size(); t += 4) count += static_cast<std::size_t>(mask[t]);
        return count;
    }
};

}  // namespace nimbret
