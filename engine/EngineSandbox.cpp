#include "engine/EngineSandbox.h"

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Paths.h"
#include "platform/files/ResourceBundle.h"
#include "platform/ipc/RuntimeFolder.h"

namespace nimbret {

EngineFolders engineFolders() {
    return EngineFolders{
        .home = files::realHomeDirectory(),
        .container = files::serviceContainer(engineServiceID()),
        .runtime = ipc::runtimeFolder(),
        .modelsRoot = ModelAssets::root(),
        .resources = files::coreResourceBundle(),
    };
}

sandbox::FileSystemRules engineSandboxRules(const EngineFolders& folders) {
    auto models = folders.modelsRoot;
    while (models.has_relative_path() && !files::system().status(models).exists())
        models = models.parent_path();
    sandbox::FileSystemRules rules;
    rules.readOnly = {folders.home, "/media", "/run/media", "/mnt", folders.resources};
    // Never the whole file system for a store that has no folder at all.
    if (models.has_relative_path()) rules.readOnly.push_back(models);
    rules.readWrite = {folders.container, folders.runtime};
    return sandbox::withSystemFiles(std::move(rules));
}

}  // namespace nimbret
