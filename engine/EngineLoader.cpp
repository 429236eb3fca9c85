/*
 * Wires up and runs the steps that produce the service's engine. service() fills the parts with
 * the real folders, embedder and engine start; load() calls them in order and moves the gathered
 * configuration into the last one. The result is a thin wrapper that forwards calls and shutdown
 * to a shared Engine. Loading changes no member, so a repeated load starts from the same parts.
 */
#include "engine/EngineLoader.h"

#include <utility>

#include "NimbretCore/Engine.h"
#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "embedder/GemmaEmbedder.h"
#include "messages/ChatDatabase.h"
#include "platform/files/Paths.h"

namespace nimbret {

namespace {

// The service's Engine as the host uses it.
class ServiceEngine final : public HostedEngine {
  public:
    explicit ServiceEngine(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    std::vector<std::uint8_t> handle(EngineMethod method, const std::vector<std::uint8_t>& payload) override {
        return engine_->handle(method, payload);
    }
    void shutdown() override { engine_->shutdown(); }

  private:
    const std::shared_ptr<Engine> engine_;
};

}  // namespace

EngineLoader::EngineLoader(Parts parts) : parts_(std::move(parts)) {}

EngineLoader EngineLoader::service() {
    return EngineLoader({
        .descriptor = ModelDescriptor::bundled,
        .modelsRoot = ModelAssets::root(),
        .applicationSupport = files::serviceContainer(engineServiceID()),
        .loadEmbedder = [](const std::filesystem::path& folder) -> std::shared_ptr<Embedder> {
            return GemmaEmbedder::load(folder, 768, 280, /*fastTokenizer=*/true);
        },
        .startEngine = [](EngineConfiguration configuration) -> std::shared_ptr<HostedEngine> {
            auto engine = std::make_shared<Engine>(
                URL::fileURL(configuration.folder.string(), true), std::move(configuration.embedder),
                std::move(configuration.settings), Indexer::ItemWalk{}, std::move(configuration.messagesURL));
            // Started before it is wrapped, so if this throws, no HostedEngine reaches the caller.
            engine->start();
            return std::make_shared<ServiceEngine>(std::move(engine));
        },
    });
}

std::shared_ptr<HostedEngine> EngineLoader::load(const SourceSettings& settings) const {
    const ModelDescriptor descriptor = parts_.descriptor();
    // Checked before the embedder is loaded, so an absent model is reported as missing and not as
    // some failure while reading it.
    if (!ModelAssets::isInstalled(descriptor, parts_.modelsRoot)) throw ModelAssetError::missing();
    EngineConfiguration configuration;
    configuration.embedder = parts_.loadEmbedder(ModelAssets::folder(descriptor, parts_.modelsRoot));
    configuration.settings = settings;
    // The presence of an override decides, not its path. The separate folder keeps its data apart
    // from that of the real home, and messagesURL stays empty.
    if (settings.homeOverride) {
        configuration.folder = parts_.applicationSupport / "Nimbret-Demo";
    } else {
        configuration.folder = parts_.applicationSupport / "Nimbret";
        configuration.messagesURL = ChatDatabase::defaultURL();
    }
    return parts_.startEngine(std::move(configuration));
}

}  // namespace nimbret
