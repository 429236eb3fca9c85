#pragma once

// Test embedders for the scheduler: they record the order in which the model is reached and can hold a call
// inside the model until the test lets it go.

#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"
#include "platform/concurrency/Clock.h"

namespace nimbret::testsupport {

// Every model call appends a label ("documents:d0,d1", "queries:q", "images:3x2", "unload") to `calls`. A
// call whose label is gated signals `entered` and waits for the gate; every call then advances `clock` (if
// any) by `modelTime`, standing for the time spent in the model.
class RecordingEmbedder : public Embedder {
  public:
    struct Gate {
        std::latch entered{1};
        std::latch open{1};
    };

    ManualClock* clock = nullptr;
    ContinuousClock::duration modelTime{};
    std::optional<std::string> failingLabel;  // a call with this label throws std::runtime_error

    // Makes the next call with `label` stop inside the model until gate->open is counted down.
    std::shared_ptr<Gate> gate(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto gate = std::make_shared<Gate>();
        gates_[label] = gate;
        return gate;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::string modelID() const override { return "recording"; }
    int dimension() const override { return 1; }
    bool supportsImages() const override { return true; }

    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        enter("queries", queries);
        return vectors(queries.size());
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        std::vector<std::string> texts;
        for (const auto& document : documents) texts.push_back(document.text);
        enter("documents", texts);
        std::vector<std::vector<float>> out;
        for (const auto& text : texts) out.push_back({std::stof(text.substr(1))});  // "d7" gives {7}
        return out;
    }
    std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const override {
        std::vector<std::string> texts;
        for (const auto& passage : passages) texts.push_back(passage.text);
        enter("passages", texts);
        return vectors(passages.size());
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        std::vector<std::string> sizes;
        for (const auto& image : images)
            sizes.push_back(std::to_string(image->width()) + "x" + std::to_string(image->height()));
        enter("images", sizes);
        return vectors(images.size());
    }

  protected:
    void enter(const std::string& kind, const std::vector<std::string>& items) const {
        std::string label = kind;
        for (std::size_t i = 0; i < items.size(); ++i) label += (i == 0 ? ":" : ",") + items[i];
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(label);
            if (auto found = gates_.find(label); found != gates_.end()) {
                gate = found->second;
                gates_.erase(found);
            }
        }
        if (gate) {
            gate->entered.count_down();
            gate->open.wait();
        }
        if (clock) clock->advance(modelTime);
        if (failingLabel == label) throw std::runtime_error("model failed on " + label);
    }

    static std::vector<std::vector<float>> vectors(std::size_t count) {
        return std::vector<std::vector<float>>(count, {1});
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;                      // guarded by mutex_
    mutable std::map<std::string, std::shared_ptr<Gate>> gates_;  // guarded by mutex_
};

// The same, with a vision part that can be unloaded.
class UnloadingEmbedder final : public RecordingEmbedder, public UnloadsVision {
  public:
    void unloadVision() const noexcept override { enter("unload", {}); }
};

inline Picture picture(std::size_t width, std::size_t height) {
    return std::make_shared<const BitmapImage>(
        width, height, std::vector<std::uint8_t>(width * height * 4, 255), AlphaMode::opaque);
}

}  // namespace nimbret::testsupport
