#pragma once

#include <cstdint>
#include <vector>

#include "NimbretCore/engine/EngineMethod.h"

namespace nimbret {

// A built and started engine as the engine host uses it: the service's Engine, or a stand-in in tests.
class HostedEngine {
  public:
    virtual ~HostedEngine() = default;

    // The reply data of one call of `method` with `payload`; a failure is thrown. Safe for concurrent use.
    virtual std::vector<std::uint8_t> handle(EngineMethod method,
                                             const std::vector<std::uint8_t>& payload) = 0;

    // Stops the engine's background work and waits for it to end, before the process ends on request.
    virtual void shutdown() = 0;
};

}  // namespace nimbret
