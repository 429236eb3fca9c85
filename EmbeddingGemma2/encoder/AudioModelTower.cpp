// The audio model behind the text encoder's audio seam.

#include <memory>

#include "EmbeddingGemma2/audio/AudioModel.h"
#include "EmbeddingGemma2/encoder/EncoderTowers.h"
#include "EmbeddingGemma2/encoder/TextEncoder.h"

namespace nimbret {
namespace {

// Adapts AudioModel to the AudioTower interface. The model is held by value and loaded in the
// constructor, so a load failure leaves loadAudioModel as an exception and no half-built tower
// exists.
class AudioModelTower final : public AudioTower {
  public:
    AudioModelTower(const std::filesystem::path& directory, bool float32) : model_(directory, float32) {}

    at::Tensor forward(const PreparedAudio& audio) const override {
        // Only the features and mask are passed on; the model doesn't get sampleCount.
        return model_.forward(audio.features, audio.mask);
    }

  private:
    AudioModel model_;
};

}  // namespace

std::unique_ptr<const AudioTower> loadAudioModel(const std::filesystem::path& directory, bool float32) {
    return std::make_unique<AudioModelTower>(directory, float32);
}

}  // namespace nimbret
