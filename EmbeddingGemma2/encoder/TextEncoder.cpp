/*
 * Turns texts, pictures and audio clips into embedding vectors through one shared text model.
 * Texts become padded id batches; a picture or clip becomes one row of marker tokens, and its
 * tower's output goes into the model with that row. Both paths end in finiteRows, which turns the
 * result tensor into plain float vectors. The Locked helpers expect their caller to hold mutex_,
 * so one operation can combine them under a single lock. Pictures and clips can be encoded only
 * after enableVision or enableAudio has loaded the matching tower.
 */
#include "EmbeddingGemma2/encoder/TextEncoder.h"

#include <c10/core/InferenceMode.h>

#include <cmath>
#include <stdexcept>

#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/encoder/EncoderTowers.h"
#include "EmbeddingGemma2/encoder/ModelTowers.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"
#include "EmbeddingGemma2/tokenizer/TokenLimits.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"

namespace nimbret {

namespace {

// The values of a [rows, dimensions] result as one vector per row; `message` when any value is not finite.
std::vector<std::vector<float>> finiteRows(const at::Tensor& embeddings, std::int64_t rows, int dimensions,
                                           const char* message) {
    // The model may run in bfloat16, so the values are widened to float; contiguous() makes the
    // row arithmetic on the raw pointer below valid.
    const at::Tensor values = embeddings.to(at::kFloat).contiguous();
    const auto count = static_cast<std::size_t>(values.numel());
    // Checked before any pointer arithmetic: 2 rows of 256 dimensions must hold exactly 512
    // values, or the row copies would read the wrong range.
    if (count != static_cast<std::size_t>(rows) * static_cast<std::size_t>(dimensions)) {
        throw std::logic_error("text model returned " + std::to_string(count) + " values for " +
                               std::to_string(rows) + " rows of " + std::to_string(dimensions));
    }
    const float* data = values.data_ptr<float>();
    // The whole tensor is scanned before a row is copied, so a single NaN or infinity in one row
    // fails the entire batch.
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(data[i])) throw EmbeddingError::invalid(message);
    }
    std::vector<std::vector<float>> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t row = 0; row < rows; ++row) {
        const float* begin = data + row * dimensions;
        out.emplace_back(begin, begin + dimensions);
    }
    return out;
}

// The opening marker, `count` soft tokens and the closing marker, without spaces.
std::string markerText(std::string_view opening, std::string_view softToken, std::string_view closing,
                       std::int64_t count) {
    // A count of 2 with the image markers gives "<|image><|image|><|image|><image|>".
    std::string text(opening);
    text.reserve(text.size() + static_cast<std::size_t>(count) * softToken.size() + closing.size());
    for (std::int64_t i = 0; i < count; ++i) text += softToken;
    text += closing;
    return text;
}

// Lets the picture and audio paths refuse a dimension before their tower does its work; the text
// path leaves this check to the model.
bool isSupportedDimension(int dimensions) {
    return dimensions == 128 || dimensions == 256 || dimensions == 512 || dimensions == 768;
}

}  // namespace

// What the folder constructor loads, in its order.
struct TextEncoder::Parts {
    // Members are initialised in declaration order, so the tokenizer has to stay above the model
    // for the progress steps to arrive in sequence.
    GeneralTokenizer tokenizer;
    std::unique_ptr<const TextTower> model;

    // The comma operator reports each step just before the member's own initialiser runs, so a
    // load that throws has already announced its step.
    Parts(const std::filesystem::path& directory, bool float32, const Progress& progress)
        : tokenizer((report(progress, "loading_tokenizer"), directory)),
          model((report(progress, "loading_weights"), loadTextModel(directory, float32))) {
        report(progress, "ready");
    }

    // An empty Progress is the constructor's default, and calling an empty std::function would
    // throw.
    static void report(const Progress& progress, const std::string& step) {
        if (progress) progress(step);
    }
};

// Parts is built completely before the next constructor starts, so a failed load throws while no
// member of the encoder exists yet.
TextEncoder::TextEncoder(const std::filesystem::path& directory, bool float32, const Progress& progress)
    : TextEncoder(Parts(directory, float32, progress)) {}

// No audio loader is passed, so the declared default, loadAudioModel, applies.
TextEncoder::TextEncoder(Parts parts)
    : TextEncoder(std::move(parts.tokenizer), std::move(parts.model), loadVisionModel) {}

TextEncoder::TextEncoder(GeneralTokenizer tokenizer, std::unique_ptr<const TextTower> model,
                         VisionLoader loadVision, AudioLoader loadAudio)
    : tokenizer_(std::move(tokenizer)),
      model_(std::move(model)),
      loadVision_(std::move(loadVision)),
      loadAudio_(std::move(loadAudio)) {
    // Tests the members, not the parameters, because the parameters have already been moved from.
    if (!model_ || !loadVision_ || !loadAudio_)
        throw std::invalid_argument("TextEncoder needs a text model, a vision loader and an audio loader");
}

// Defined here because the header only forward-declares the towers, and destroying a unique_ptr
// needs the complete type.
TextEncoder::~TextEncoder() = default;

TokenRows TextEncoder::tokenize(const std::vector<std::string>& texts, EmbeddingTask task) const {
    std::lock_guard lock(mutex_);
    return tokenizeLocked(texts, task);
}

// Requires mutex_ to be held. std::mutex is not recursive, so encode must call this and not
// tokenize, which would lock again.
TokenRows TextEncoder::tokenizeLocked(const std::vector<std::string>& texts, EmbeddingTask task) const {
    if (texts.empty()) throw EmbeddingError::invalid("Empty batch");
    TokenRows lists;
    lists.reserve(texts.size());
    for (const auto& text : texts) lists.push_back(tokenizer_.encode(format(task, text)));
    // Runs once all texts are encoded, so one text with an unacceptable token count rejects the
    // whole call.
    requireEncoderTokenCounts(lists);
    return lists;
}

std::vector<std::vector<float>> TextEncoder::encode(const std::vector<std::string>& texts, EmbeddingTask task,
                                                    int dimensions) const {
    std::lock_guard lock(mutex_);
    const TokenBatch batch = paddedBatch(tokenizeLocked(texts, task));
    return encodeTokensLocked(batch.ids, batch.mask, dimensions);
}

std::vector<std::vector<float>> TextEncoder::encodeTokens(const TokenRows& ids, const TokenRows& mask,
                                                          int dimensions) const {
    std::lock_guard lock(mutex_);
    return encodeTokensLocked(ids, mask, dimensions);
}

std::vector<std::vector<float>> TextEncoder::encodeTokensLocked(const TokenRows& ids, const TokenRows& mask,
                                                                int dimensions) const {
    // InferenceMode applies to the current thread only, so each operation that runs a model sets
    // it for itself.
    c10::InferenceMode inference;
    const at::Tensor embeddings = model_->forward(ids, mask, dimensions, std::nullopt, kImageSoftTokenID);
    return finiteRows(embeddings, static_cast<std::int64_t>(ids.size()), dimensions, "Non-finite embedding");
}

std::string TextEncoder::weightFormat() const {
    std::lock_guard lock(mutex_);
    return model_->weightFormat();
}

bool TextEncoder::runsInFloat32() const {
    std::lock_guard lock(mutex_);
    return model_->runsInFloat32();
}

std::map<std::string, std::int64_t> TextEncoder::memory() const {
    std::lock_guard lock(mutex_);
    return {
        {"mlx_active_bytes", static_cast<std::int64_t>(TensorMemory::activeBytes())},
        {"mlx_peak_bytes", static_cast<std::int64_t>(TensorMemory::peakBytes())},
        {"mlx_cache_bytes", static_cast<std::int64_t>(TensorMemory::cacheBytes())},
    };
}

std::vector<std::int64_t> TextEncoder::imageTokenIDs(std::int64_t softTokenCount) const {
    std::lock_guard lock(mutex_);
    return imageTokenIDsLocked(softTokenCount);
}

std::vector<std::int64_t> TextEncoder::imageTokenIDsLocked(std::int64_t softTokenCount) const {
    // The message spells out the upper limit, so it has to change together with
    // kMaximumImageSoftTokens.
    if (softTokenCount < 1 || softTokenCount > kMaximumImageSoftTokens) {
        throw EmbeddingError::invalid("Image soft-token count must be 1...280");
    }
    return tokenizer_.encode(
        markerText(kImageOpeningMarker, kImageSoftToken, kImageClosingMarker, softTokenCount));
}

void TextEncoder::enableVision(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    c10::InferenceMode inference;
    // The old tower is released only when the loader has returned, so both are in memory while a
    // replacement loads.
    vision_ = loadVision_(directory, model_->runsInFloat32());
}

std::vector<float> TextEncoder::encodeImage(const PreparedImage& image, int dimensions) const {
    std::lock_guard lock(mutex_);
    if (!vision_) throw EmbeddingError::invalid("Load vision weights with enableVision first");
    if (!isSupportedDimension(dimensions)) throw EmbeddingError::invalid("Unsupported embedding dimensions");
    // The id count exceeds the soft-token count because the markers are encoded too, which is why
    // the mask below is sized from ids.
    const std::vector<std::int64_t> ids = imageTokenIDsLocked(image.softTokenCount());
    c10::InferenceMode inference;
    const at::Tensor features = vision_->forward(image);
    // A single row needs no padding, so its mask is all ones.
    const at::Tensor embeddings = model_->forward({ids}, {std::vector<std::int64_t>(ids.size(), 1)},
                                                  dimensions, features, kImageSoftTokenID);
    // Indexing gives an lvalue even on a temporary, so std::move is what avoids copying the
    // vector. Passing rows as 1 guarantees that element 0 exists.
    return std::move(finiteRows(embeddings, 1, dimensions, "Non-finite image embedding")[0]);
}

std::vector<float> TextEncoder::encodeImage(const std::filesystem::path& file, std::int64_t maxSoftTokens,
                                            int dimensions) const {
    // Decoding and preparing need nothing of the actor's state, so they run before its turn.
    const PreparedImage image = ImageProcessor::prepare(RGBImage::load(file), maxSoftTokens);
    // This overload takes the lock itself, so mutex_ must not be held here.
    return encodeImage(image, dimensions);
}

void TextEncoder::disableVision() {
    std::lock_guard lock(mutex_);
    // The reset has to come first: only buffers already freed into the cache can be released by
    // clearCache.
    vision_.reset();
    TensorMemory::clearCache();  // the tower's buffers go back to the system now, not at the next reuse
}

void TextEncoder::enableAudio(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    c10::InferenceMode inference;
    // Takes its precision from the text model, so the tower's features and the model work in
    // matching float types.
    audio_ = loadAudio_(directory, model_->runsInFloat32());
}

void TextEncoder::disableAudio() {
    std::lock_guard lock(mutex_);
    audio_.reset();
    TensorMemory::clearCache();  // the tower's buffers go back to the system now, not at the next reuse
}

std::vector<std::int64_t> TextEncoder::audioTokenIDs(std::int64_t softTokenCount) const {
    std::lock_guard lock(mutex_);
    return audioTokenIDsLocked(softTokenCount);
}

std::vector<std::int64_t> TextEncoder::audioTokenIDsLocked(std::int64_t softTokenCount) const {
    // The message repeats the value of kMaximumAudioSoftTokens as text, so both must be changed
    // together.
    if (softTokenCount < 1 || softTokenCount > kMaximumAudioSoftTokens) {
        throw EmbeddingError::invalid("Audio soft-token count must be 1...750");
    }
    return tokenizer_.encode(
        markerText(kAudioOpeningMarker, kAudioSoftToken, kAudioClosingMarker, softTokenCount));
}

std::vector<float> TextEncoder::encodeAudio(const PreparedAudio& audio, int dimensions) const {
    std::lock_guard lock(mutex_);
    if (!audio_) throw EmbeddingError::invalid("Load audio weights with enableAudio first");
    if (!isSupportedDimension(dimensions)) throw EmbeddingError::invalid("Unsupported embedding dimensions");
    // Built before the tower runs, so a clip with 0 or 751 soft tokens fails without a forward
    // pass.
    const std::vector<std::int64_t> ids =
        audioTokenIDsLocked(static_cast<std::int64_t>(audio.softTokenCount()));
    c10::InferenceMode inference;
    const at::Tensor features = audio_->forward(audio);
    // The audio soft-token id tells the model which positions of the row belong to these features;
    // the image id would not match this row's markers.
    const at::Tensor embeddings = model_->forward({ids}, {std::vector<std::int64_t>(ids.size(), 1)},
                                                  dimensions, features, kAudioSoftTokenID);
    return std::move(finiteRows(embeddings, 1, dimensions, "Non-finite audio embedding")[0]);
}

std::vector<float> TextEncoder::encodeAudio(const std::filesystem::path& file, int dimensions) const {
    // Reading and preparing need nothing of the actor's state, so they run before its turn.
    const PreparedAudio audio =
        AudioProcessor::prepare(AudioProcessor::loadWAV(file), AudioProcessor::sampleRate);
    // Locks inside the called overload, so other operations can proceed while the file is read and
    // prepared.
    return encodeAudio(audio, dimensions);
}

}  // namespace nimbret
