#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbret {

// The sizes of the audio tower. A model folder's tower always has `standard()` sizes (its loader accepts no
// other); smaller values exist so that tests can run the same forward pass on a tiny tower. The block length
// (12 frames), the left context (12 frames before the block), the light convolution's width (5) and the 128
// mel bins of the input are fixed for every size.
struct AudioDimensions {
    std::int64_t hidden = 1024;
    std::int64_t layers = 12;
    std::int64_t heads = 8;
    std::int64_t feedForward = 4096;
    std::array<std::int64_t, 2> subsamplingChannels{128, 32};
    std::int64_t outputProjection = 1536;
    std::int64_t textHidden = 512;  // width of the soft tokens handed to the text model

    static AudioDimensions standard() { return {}; }

    std::int64_t headDimension() const { return hidden / heads; }
    // Width of a frame after the two stride-2 convolutions: 32 mel positions × the second layer's channels.
    std::int64_t subsampledWidth() const { return 32 * subsamplingChannels[1]; }
};

// One tensor of the tower's weights file: its name and shape ([] for a scalar).
struct AudioTensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
};

// Every tensor the tower's weights file must hold, in a fixed order: the 8 tensors outside the layers, then
// the 62 tensors of each layer. 752 tensors (120 scalars) at standard sizes.
std::vector<AudioTensorShape> expectedAudioTensors(const AudioDimensions& dimensions);

// The names of the clipped linears (a tensor name without ".linear.weight"), in the same order.
std::vector<std::string> audioClippedLinears(const AudioDimensions& dimensions);

}  // namespace nimbret
