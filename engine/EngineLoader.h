#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "engine/HostedEngine.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// What a load hands to the engine it builds.
struct EngineConfiguration {
    std::filesystem::path folder;        // the data folder; the index store creates it
    std::shared_ptr<Embedder> embedder;  // the loaded model
    SourceSettings settings;             // what the engine starts with
    std::optional<URL> messagesURL;      // the chat database; none with a home override
};

// Builds, starts and returns the service's engine for the settings it starts with (the engine host's
// loader). In order: the model descriptor; the model must be installed under the models root, else
// ModelAssetError::missing; the embedder is loaded from the
// model's folder (the models root / the descriptor's id); the data folder is "Nimbret" in the Application
// Support folder with the chat database at its default place, or, with a home override, the sibling
// "Nimbret-Demo" and no chat database; then the engine is built and started. Each step's failure is thrown
// as it comes, and nothing of a failed load is kept.
class EngineLoader {
  public:
    // The steps that reach outside, replaceable in tests.
    struct Parts {
        std::function<ModelDescriptor()> descriptor;
        std::filesystem::path modelsRoot;
        // The engine's own Application Support folder: its data container.
        std::filesystem::path applicationSupport;
        std::function<std::shared_ptr<Embedder>(const std::filesystem::path& modelFolder)> loadEmbedder;
        // Builds the engine and starts it.
        std::function<std::shared_ptr<HostedEngine>(EngineConfiguration configuration)> startEngine;
    };

    explicit EngineLoader(Parts parts);

    // The service's loader: the bundled descriptor, the download service's models root, the engine's
    // container, the Gemma embedder (dimension 768, 280 image tokens, the fast tokenizer) and the Engine,
    // started once built.
    static EngineLoader service();

    std::shared_ptr<HostedEngine> load(const SourceSettings& settings) const;

  private:
    Parts parts_;
};

}  // namespace nimbret
