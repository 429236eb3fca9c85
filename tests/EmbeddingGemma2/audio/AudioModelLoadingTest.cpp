/*
 * Checks the order in which constructing an AudioModel from a folder looks at its files: the
 * configuration first, the weights after it. Each test fills a temporary folder with a checkpoint,
 * either by altering one entry of an accepted audio_config block or by adding one file at a time,
 * and then compares the exception's type or message. No complete weights file is written, so each
 * construction ends in an exception.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EmbeddingGemma2/audio/AudioModel.h"
#include "support/AudioCheckpoint.h"
#include "support/CheckpointFolder.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::CheckpointFolder;
using testsupport::TemporaryFolder;
using Json = nlohmann::ordered_json;

TEST(AudioModelLoading, RefusesEveryConfigurationButTheSupportedOne) {
    struct Case {
        const char* name;
        std::function<void(Json& config)> change;
    };
    // The JSON type counts as well as the value: 1024.0 is refused because it is stored as a float
    // where an integer is expected.
    const std::vector<Case> cases = {
        {"attention_context_left 12", [](Json& c) { c["audio_config"]["attention_context_left"] = 12; }},
        {"use_clipped_linears false", [](Json& c) { c["audio_config"]["use_clipped_linears"] = false; }},
        {"hidden_act gelu", [](Json& c) { c["audio_config"]["hidden_act"] = "gelu"; }},
        {"hidden_size as a float", [](Json& c) { c["audio_config"]["hidden_size"] = 1024.0; }},
        {"residual_weight as text", [](Json& c) { c["audio_config"]["residual_weight"] = "0.5"; }},
        {"rms_norm_eps 1e-5", [](Json& c) { c["audio_config"]["rms_norm_eps"] = 1e-5; }},
        {"three subsampling channels",
         [](Json& c) {
             // The first two entries are the supported ones, so this case catches a comparison
             // that stops after two channels.
             c["audio_config"]["subsampling_conv_channels"] = {128, 32, 8};
         }},
        {"channels swapped",
         [](Json& c) {
             c["audio_config"]["subsampling_conv_channels"] = {32, 128};
         }},
        {"other model type", [](Json& c) { c["audio_config"]["model_type"] = "gemma3_audio"; }},
        {"gradient_clipping missing", [](Json& c) { c["audio_config"].erase("gradient_clipping"); }},
        {"no audio_config", [](Json& c) { c.erase("audio_config"); }},
        {"audio_config not an object", [](Json& c) { c["audio_config"] = Json::array(); }},
        {"top level not an object", [](Json& c) { c = Json::array({1}); }},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        Json config = {{"text_config", Json::object()}, {"audio_config", testsupport::audioConfigBlock()}};
        c.change(config);
        // No weights file is written here, so a configuration that slipped through would end in a
        // filesystem_error instead of this message.
        CheckpointFolder(folder.path()).writeFile("config.json", config.dump());
        EXPECT_EQ(testsupport::embeddingErrorMessage([&] { AudioModel(folder.path(), true); }),
                  "Unsupported audio configuration")
            << c.name;
    }
}

TEST(AudioModelLoading, ChecksTheWeightsFileAfterTheConfiguration) {
    TemporaryFolder folder;
    CheckpointFolder checkpoint(folder.path());

    // Each step supplies what the previous one lacked, so the failure moves on by one stage: no
    // configuration, JSON cut short, no weights, wrong weight names.
    EXPECT_THROW(AudioModel(folder.path(), true), std::filesystem::filesystem_error) << "no config.json";
    checkpoint.writeFile("config.json", "{\"audio_config\": ");
    EXPECT_THROW(AudioModel(folder.path(), true), nlohmann::json::parse_error);

    // Numbers written as integers where any number will do are accepted.
    Json block = testsupport::audioConfigBlock();
    block["attention_logit_cap"] = 50;
    checkpoint.writeFile("config.json", Json{{"audio_config", block}}.dump());
    EXPECT_THROW(AudioModel(folder.path(), true), std::filesystem::filesystem_error)
        << "no audio.safetensors";

    // One expected name alone is still a mismatch, because the rest of the table is absent.
    checkpoint.writeWeights("audio.safetensors", {{"audio_tower.output_proj.bias", at::zeros({1536})}});
    EXPECT_EQ(testsupport::embeddingErrorMessage([&] { AudioModel(folder.path(), true); }),
              "Audio weight keys mismatch");
}

}  // namespace
}  // namespace nimbret
