#include "engine/EngineLoader.h"

#include <utility>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "messages/ChatDatabase.h"

namespace nimbret {

EngineLoader::EngineLoader(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<HostedEngine> EngineLoader::load(const SourceSettings& settings) const {
    const ModelDescriptor descriptor = parts_.descriptor();
    if (!ModelAssets::isInstalled(descriptor, parts_.modelsRoot)) throw ModelAssetError::missing();
    EngineConfiguration configuration;
    configuration.embedder = parts_.loadEmbedder(ModelAssets::folder(descriptor, parts_.modelsRoot));
    configuration.settings = settings;
    if (settings.homeOverride) {
        configuration.folder = parts_.applicationSupport / "Nimbret-Demo";
    } else {
        configuration.folder = parts_.applicationSupport / "Nimbret";
        configuration.messagesURL = ChatDatabase::defaultURL();
    }
    return parts_.startEngine(std::move(configuration));
}

}  // namespace nimbret
