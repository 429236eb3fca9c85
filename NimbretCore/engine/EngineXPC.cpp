/*
 * Builds the engine service's identifier by adding a fixed suffix to the bundle prefix.
 */
#include "NimbretCore/engine/EngineXPC.h"

#include "platform/files/Paths.h"

namespace nimbret {

std::string engineServiceID() {
    return files::bundleIdentifier(".nimbret.engine");
}

}  // namespace nimbret
