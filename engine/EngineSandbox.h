#pragma once

#include <filesystem>

#include "platform/sandbox/Sandbox.h"

namespace nimbret {

// The folders the engine keeps once sandboxed. They are fixed when the service starts, since a restriction
// can only narrow later and the source settings arrive with calls: folders to index must lie under the home
// folder or a mounted volume.
struct EngineFolders {
    std::filesystem::path home;        // the user's real home folder
    std::filesystem::path container;   // the engine's data container, with its data folder
    std::filesystem::path runtime;     // the runtime folder of the service sockets
    std::filesystem::path modelsRoot;  // the download service's model store, read only
    std::filesystem::path resources;   // the core resource bundle
};

// The folders of the engine as this process finds them (files and ipc layers). Creates the runtime folder.
EngineFolders engineFolders();

// Read only: the home folder, the mounted volumes (/media, /run/media, /mnt), the core resources, the models
// root and the system files any process needs (sandbox::withSystemFiles); when the models root doesn't exist
// yet (no model was ever installed), its nearest existing parent, so that a model installed later can be
// read. Read and write: the container and the runtime folder. The container must exist (a path that doesn't
// is left out of the rules). Sockets: local ones only, and no connection of its own: the engine listens on
// the socket it was handed or made and accepts, so no other local service is reachable from it.
sandbox::SandboxRules engineSandboxRules(const EngineFolders& folders);

}  // namespace nimbret
