/*
 * Gathers the folders the engine works with and turns them into sandbox rules. The container and
 * runtime folder are writable, the rest is read-only, and AF_UNIX is the one socket family listed.
 */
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

sandbox::SandboxRules engineSandboxRules(const EngineFolders& folders) {
    auto models = folders.modelsRoot;
    // The store may not exist yet, so this climbs to the nearest ancestor that does: if only /a
    // exists, /a/b/c becomes /a. The climb ends at the root, which has no relative path.
    while (models.has_relative_path() && !files::system().status(models).exists())
        models = models.parent_path();
    sandbox::FileSystemRules reach;
    reach.readOnly = {folders.home, "/media", "/run/media", "/mnt", folders.resources};
    // Never the whole file system for a store that has no folder at all.
    if (models.has_relative_path()) reach.readOnly.push_back(models);
    reach.readWrite = {folders.container, folders.runtime};
    return {.files = sandbox::withSystemFiles(std::move(reach)),
            .sockets = {.families = {AF_UNIX}, .connects = false}};
}

}  // namespace nimbret
