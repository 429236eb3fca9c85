#pragma once

// Stand-ins for the network's towers, so the text encoder's orchestration is tested without weights: the
// fake text model records every forward pass and answers with vectors derived from the ids, and the
// tokenizer folder maps the picture's soft token to the id the text model replaces.

#include <ATen/core/Tensor.h>
#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/encoder/EncoderTowers.h"
#include "EmbeddingGemma2/encoder/TextEncoder.h"
#include "support/TokenizerFixture.h"

namespace nimbret::testsupport {

// One forward pass as the fake text model saw it.
struct ForwardCall {
    TokenRows ids;
    TokenRows mask;
    int dimensions = 0;
    std::optional<std::vector<std::int64_t>> mediaShape;  // absent without media
    std::int64_t mediaToken = 0;
};

// What the fake text model did and how it should answer; shared between the test and the encoder.
struct FakeTextLog {
    mutable std::mutex mutex;
    std::vector<ForwardCall> calls;  // guarded by mutex
    bool nonFinite = false;          // answer with a not-a-number value
    bool float32 = false;
    std::string weightFormat = "unquantized";

    // The vision tower's side.
    int visionLoads = 0;                           // successful loads
    int visionTowersAlive = 0;                     // fake towers made and not yet destroyed
    std::vector<bool> visionLoadPrecisions;        // the float32 flag of every load attempt
    std::optional<std::string> visionLoadFailure;  // makes loads throw EmbeddingError with this message
    std::int64_t visionRowDelta = 0;               // soft-token rows the tower adds to the right count
    std::int64_t visionForwards = 0;

    std::vector<ForwardCall> snapshot() const {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A text model whose rows are unit vectors derived from a seed (the row's real ids and the media's sum), so
// that different texts and pictures give different vectors and the same input the same one. It checks what
// the real model checks about dimensions and media, with the same messages, so the encoder's error paths are
// the real ones.
class FakeTextTower final : public TextTower {
  public:
    explicit FakeTextTower(std::shared_ptr<FakeTextLog> log) : log_(std::move(log)) {}

    bool runsInFloat32() const override { return log_->float32; }
    std::string weightFormat() const override { return log_->weightFormat; }

    at::Tensor forward(const TokenRows& ids, const TokenRows& mask, int dimensions,
                       const std::optional<at::Tensor>& media, std::int64_t mediaToken) const override {
        ForwardCall call{ids, mask, dimensions, std::nullopt, mediaToken};
        if (media) call.mediaShape = media->sizes().vec();
        {
            std::lock_guard lock(log_->mutex);
            log_->calls.push_back(call);
        }
        if (dimensions != 128 && dimensions != 256 && dimensions != 512 && dimensions != 768) {
            throw EmbeddingError::invalid(
                "Invalid text token batch, mask, context (1...8192), or dimensions");
        }
        std::int64_t placeholders = 0;
        for (const auto& row : ids) {
            for (auto id : row) placeholders += id == mediaToken;
        }
        if (media && (placeholders == 0 || media->size(0) != placeholders)) {
            throw EmbeddingError::invalid("Media token/feature count mismatch");
        }
        at::Tensor out = at::zeros({static_cast<std::int64_t>(ids.size()), dimensions}, at::kFloat);
        for (std::size_t r = 0; r < ids.size(); ++r) {
            double seed = 1;
            for (std::size_t i = 0; i < ids[r].size(); ++i) seed += mask[r][i] ? ids[r][i] % 97 : 0;
            if (media) seed += media->to(at::kFloat).sum().item<double>();
            for (int j = 0; j < dimensions; ++j) out[r][j] = std::sin(seed * 0.37 + j) + 1.5;
        }
        out = out.div(out.norm(2, 1, true));
        if (log_->nonFinite) out[0][0] = NAN;
        return out;
    }

  private:
    std::shared_ptr<FakeTextLog> log_;
};

// A vision tower whose soft tokens are [softTokenCount + visionRowDelta, 512] rows of the picture's mean
// pixel value.
class FakeVisionTower final : public VisionTower {
  public:
    explicit FakeVisionTower(std::shared_ptr<FakeTextLog> log) : log_(std::move(log)) {
        std::lock_guard lock(log_->mutex);
        ++log_->visionTowersAlive;
    }
    ~FakeVisionTower() override {
        std::lock_guard lock(log_->mutex);
        --log_->visionTowersAlive;
    }

    at::Tensor forward(const PreparedImage& image) const override {
        std::lock_guard lock(log_->mutex);
        ++log_->visionForwards;
        const std::size_t used = static_cast<std::size_t>(image.patchCount()) * 768;
        double mean = 0;
        for (std::size_t i = 0; i < used; ++i) mean += image.pixels[i];
        mean /= static_cast<double>(used);
        return at::full({image.softTokenCount() + log_->visionRowDelta, 512}, mean, at::kBFloat16);
    }

  private:
    std::shared_ptr<FakeTextLog> log_;
};

inline VisionLoader fakeVisionLoader(std::shared_ptr<FakeTextLog> log) {
    return [log](const std::filesystem::path&, bool float32) -> std::unique_ptr<const VisionTower> {
        {
            std::lock_guard lock(log->mutex);
            log->visionLoadPrecisions.push_back(float32);
            if (log->visionLoadFailure) throw EmbeddingError::invalid(*log->visionLoadFailure);
            ++log->visionLoads;
        }
        return std::make_unique<FakeVisionTower>(log);
    };
}

// The synthetic tokenizer with the picture's soft token "<|image|>" at the text model's id, as
// "tokenizer.json" of `folder`.
inline void writeModelTokenizer(const std::filesystem::path& folder) {
    auto tokenizer = syntheticTokenizer();
    for (auto& token : tokenizer["added_tokens"]) {
        if (token["content"] == std::string(kImageSoftToken)) token["id"] = kImageSoftTokenID;
    }
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizer.dump();
}

// An encoder over the fake text model and the folder's tokenizer.
inline std::shared_ptr<TextEncoder> fakeEncoder(const testsupport::TemporaryFolder& folder,
                                                std::shared_ptr<FakeTextLog> log) {
    return std::make_shared<TextEncoder>(GeneralTokenizer(folder.path()),
                                         std::make_unique<FakeTextTower>(log), fakeVisionLoader(log));
}

}  // namespace nimbret::testsupport
