#pragma once

#include <cstdint>
#include <vector>

#include "NimbretCore/engine/EngineMethod.h"

namespace nimbret {

// Where the method gate sends every call of one of the twelve methods: the engine host in the service, a
// stand-in in tests.
class CallRouting {
  public:
    virtual ~CallRouting() = default;

    // The reply data of `method` called with `payload`, or a thrown error whose what() is the reply's error
    // text. Runs in the call's own job and may block there for as long as the work takes. Safe for
    // concurrent use.
    virtual std::vector<std::uint8_t> route(EngineMethod method, std::vector<std::uint8_t> payload) = 0;
};

}  // namespace nimbret
