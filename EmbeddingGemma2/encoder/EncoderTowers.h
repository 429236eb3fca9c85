#pragma once

// What the text encoder needs of the network's towers. The encoder drives them only through these
// interfaces, so its orchestration (prompts, limits, padding, markers, checks) is the same whichever model
// answers; the folder constructor of TextEncoder plugs in the real text model and vision tower.
// Internal to the network: it exposes libtorch types, which stay out of the encoder's own header.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>

#include "EmbeddingGemma2/audio/PreparedAudio.h"
#include "EmbeddingGemma2/encoder/TokenBatch.h"
#include "EmbeddingGemma2/vision/PreparedImage.h"

namespace nimbret {

// The text model. Used from the encoder's actor only, one call at a time.
class TextTower {
  public:
    virtual ~TextTower() = default;

    // Whether the model computes in 32-bit floats (else in bfloat16).
    virtual bool runsInFloat32() const = 0;

    // "unquantized", or "affine" + bits + "-g" + group size.
    virtual std::string weightFormat() const = 0;

    // The forward pass: one embedding row per row of `ids`, pooled, cut to `dimensions` values and scaled to
    // unit length, as a [rows, dimensions] tensor, evaluated. Rows may hold `mediaToken` where `media`
    // supplies one feature row per occurrence. Throws EmbeddingError for a bad batch, mask, length or
    // dimension, and for a media count that doesn't match the placeholders.
    virtual at::Tensor forward(const TokenRows& ids, const TokenRows& mask, int dimensions,
                               const std::optional<at::Tensor>& media, std::int64_t mediaToken) const = 0;
};

// The vision tower. Used from the encoder's actor only, one call at a time.
class VisionTower {
  public:
    virtual ~VisionTower() = default;

    // The picture's soft tokens: [softTokenCount, text hidden width], evaluated. Does not throw for a
    // picture that ImageProcessor::prepare made.
    virtual at::Tensor forward(const PreparedImage& image) const = 0;
};

// The audio tower. Used from the encoder's actor only, one call at a time.
class AudioTower {
  public:
    virtual ~AudioTower() = default;

    // The clip's soft tokens: [softTokenCount, text hidden width], evaluated. Does not throw for a clip that
    // AudioProcessor::prepare made.
    virtual at::Tensor forward(const PreparedAudio& audio) const = 0;
};

}  // namespace nimbret
