#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "EmbeddingGemma2/audio/PreparedAudio.h"
#include "EmbeddingGemma2/encoder/EmbeddingTask.h"
#include "EmbeddingGemma2/encoder/TokenBatch.h"
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "EmbeddingGemma2/vision/PreparedImage.h"

namespace nimbret {

class TextTower;
class VisionTower;
class AudioTower;

// Loads the vision tower of a model folder, in 32-bit floats when `float32`. Throws the tower's load errors.
using VisionLoader =
    std::function<std::unique_ptr<const VisionTower>(const std::filesystem::path& directory, bool float32)>;

// Loads the audio tower of a model folder, in 32-bit floats when `float32`. Throws the tower's load errors.
using AudioLoader =
    std::function<std::unique_ptr<const AudioTower>(const std::filesystem::path& directory, bool float32)>;

// The real audio tower of a folder ("config.json" and "audio.safetensors", AudioModel); the encoder's default
// AudioLoader.
std::unique_ptr<const AudioTower> loadAudioModel(const std::filesystem::path& directory, bool float32);

// The picture's marker texts for the general tokenizer, and the soft-token id that the text model replaces
// with the vision tower's rows.
inline constexpr std::string_view kImageOpeningMarker = "<|image>";
inline constexpr std::string_view kImageSoftToken = "<|image|>";
inline constexpr std::string_view kImageClosingMarker = "<image|>";
inline constexpr std::int64_t kImageSoftTokenID = 258880;
inline constexpr std::int64_t kMaximumImageSoftTokens = 280;

// The same for an audio clip.
inline constexpr std::string_view kAudioOpeningMarker = "<|audio>";
inline constexpr std::string_view kAudioSoftToken = "<|audio|>";
inline constexpr std::string_view kAudioClosingMarker = "<audio|>";
inline constexpr std::int64_t kAudioSoftTokenID = 258881;
inline constexpr std::int64_t kMaximumAudioSoftTokens = 750;

// The front door of the embedding network: it owns the general tokenizer, the text model and, when asked,
// the vision tower; it turns texts into token ids with a task prompt, runs batches of ids through the text
// model, and encodes prepared pictures by placing the tower's rows at the picture's marker tokens.
//
// An actor: every operation runs under `mutex_`, from its first check to its last result, so one forward
// pass (and one tokenisation, one tower load) runs at a time per encoder. The operations are the actor's own
// synchronous work, so holding the lock for their whole span is what serialises them; nothing held under it
// waits on another actor, and callers never take another lock while they call in. Safe for concurrent use.
//
// Every failure is EmbeddingError::invalid, except the general tokenizer's load errors and the file errors
// of the parts built on, which pass unchanged. No operation returns a partial result or changes state when
// it fails.
class TextEncoder {
  public:
    // Receives the loading steps, in order: "loading_tokenizer", "loading_weights", "ready". Called on the
    // constructing thread.
    using Progress = std::function<void(const std::string& step)>;

    // The encoder of a model folder: loads its general tokenizer (TokenizerLoadError for unusable files),
    // then its text model in 32-bit floats when `float32`, else in bfloat16 (the errors of its configuration,
    // its weight store, its files and their JSON pass on). Its vision tower loads from a folder's
    // "config.json" and "vision.safetensors" on enableVision. A failure leaves nothing behind.
    TextEncoder(const std::filesystem::path& directory, bool float32, const Progress& progress = {});

    // Assembles an encoder from a loaded tokenizer and text model and the loader of its vision tower (the
    // folder constructor does this with the real ones). Requires `model`, `loadVision` and `loadAudio`.
    TextEncoder(GeneralTokenizer tokenizer, std::unique_ptr<const TextTower> model, VisionLoader loadVision,
                AudioLoader loadAudio = loadAudioModel);
    ~TextEncoder();
    TextEncoder(const TextEncoder&) = delete;
    TextEncoder& operator=(const TextEncoder&) = delete;

    // One id list per text, in order: each text prompted with `format(task, text)` (no title) and encoded by
    // the general tokenizer with its special tokens. Fails for no texts, when any text gives no ids or more
    // than kMaximumTextTokens (requireEncoderTokenCounts), and when the tokenizer's normalizer would grow one
    // past its bound; any of these fails the whole call.
    TokenRows tokenize(const std::vector<std::string>& texts, EmbeddingTask task) const;

    // The general tokenizer (immutable, so read without the encoder's mutex).
    const GeneralTokenizer& tokenizer() const { return tokenizer_; }

    // One vector of `dimensions` floats per text: tokenize, pad to the longest (paddedBatch) and
    // encodeTokens in one forward pass. Fails as tokenize and encodeTokens do.
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, EmbeddingTask task,
                                           int dimensions) const;

    // One unit-length vector of `dimensions` floats per row of a rectangular batch. The text model checks
    // the batch, the mask, the length (1 to kMaximumTextTokens) and the dimension (TextModel::forward); a
    // non-finite value fails too.
    std::vector<std::vector<float>> encodeTokens(const TokenRows& ids, const TokenRows& mask,
                                                 int dimensions) const;

    // "unquantized", or "affine" + bits + "-g" + group size (for example "affine4-g64").
    std::string weightFormat() const;
    // Whether the text model (and so every tower) runs in 32-bit floats rather than bfloat16.
    bool runsInFloat32() const;

    // The tensor layer's memory figures in bytes: "mlx_active_bytes" (buffers in use), "mlx_peak_bytes" (the
    // most in use at once) and "mlx_cache_bytes" (freed buffers kept for reuse).
    std::map<std::string, std::int64_t> memory() const;

    // The ids of a picture's marker sequence: the opening marker, `softTokenCount` soft tokens and the
    // closing marker, without spaces, encoded with special tokens. Fails for a count outside 1 to
    // kMaximumImageSoftTokens.
    std::vector<std::int64_t> imageTokenIDs(std::int64_t softTokenCount) const;

    // Loads the vision tower from `directory` (in 32-bit floats exactly when the text model runs in them). On
    // success it replaces any tower held before; on failure the tower held before stays and the load's error
    // is thrown.
    void enableVision(const std::filesystem::path& directory);

    // One unit-length vector of `dimensions` floats for a prepared picture: the tower's soft tokens placed at
    // the soft-token ids of imageTokenIDs((width / 16) × (height / 16) / 9) in one row, pooled like a text.
    // Checked in this order: that a tower is loaded (enableVision), that the text model serves the dimension
    // (before the tower runs), the soft-token count, the text model's checks (among them that the
    // tokenizer's markers hold one soft-token id per soft token), then that the vector is finite.
    std::vector<float> encodeImage(const PreparedImage& image, int dimensions) const;

    // An image file decoded (RGBImage::load), prepared for `maxSoftTokens` and encoded as above; the
    // decoding and preparation failures pass unchanged.
    std::vector<float> encodeImage(const std::filesystem::path& file, std::int64_t maxSoftTokens,
                                   int dimensions) const;

    // Drops the vision tower, if any, and returns the tensor layer's cached memory at once.
    void disableVision();

    // Loads the audio tower from `directory` (in 32-bit floats exactly when the text model runs in them). On
    // success it replaces any tower held before; on failure the tower held before stays and the load's error
    // (AudioModel's) is thrown.
    void enableAudio(const std::filesystem::path& directory);

    // Drops the audio tower, if any, and returns the tensor layer's cached memory at once.
    void disableAudio();

    // The ids of an audio clip's marker sequence: the opening marker, `softTokenCount` soft tokens and the
    // closing marker, without spaces, encoded with special tokens. Fails for a count outside 1 to
    // kMaximumAudioSoftTokens.
    std::vector<std::int64_t> audioTokenIDs(std::int64_t softTokenCount) const;

    // One unit-length vector of `dimensions` floats for a prepared clip: the tower's soft tokens placed at
    // the soft-token ids of audioTokenIDs(audio.softTokenCount()) in one row, pooled like a text. Checked in
    // this order: that a tower is loaded (enableAudio), the dimension (before the tower runs), the
    // soft-token count, the text model's checks, then that the vector is finite.
    std::vector<float> encodeAudio(const PreparedAudio& audio, int dimensions) const;

    // A mono 16 kHz PCM16 WAV file read (AudioProcessor::loadWAV), prepared at 16000 samples per second and
    // encoded as above; the reading and preparation failures pass unchanged.
    std::vector<float> encodeAudio(const std::filesystem::path& file, int dimensions) const;

  private:
    struct Parts;
    explicit TextEncoder(Parts parts);

    TokenRows tokenizeLocked(const std::vector<std::string>& texts, EmbeddingTask task) const;
    std::vector<std::vector<float>> encodeTokensLocked(const TokenRows& ids, const TokenRows& mask,
                                                       int dimensions) const;
    std::vector<std::int64_t> imageTokenIDsLocked(std::int64_t softTokenCount) const;
    std::vector<std::int64_t> audioTokenIDsLocked(std::int64_t softTokenCount) const;

    mutable std::mutex mutex_;  // held for the whole of every operation (see above)
    const GeneralTokenizer tokenizer_;
    const std::unique_ptr<const TextTower> model_;
    const VisionLoader loadVision_;
    std::unique_ptr<const VisionTower> vision_;  // guarded by mutex_; absent until enableVision
    const AudioLoader loadAudio_;
    std::unique_ptr<const AudioTower> audio_;  // guarded by mutex_; absent until enableAudio
};

}  // namespace nimbret
