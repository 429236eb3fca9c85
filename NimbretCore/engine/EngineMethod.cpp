/*
 * Converts engine methods to and from their raw names through one shared table, so both directions
 * agree.
 */
#include "NimbretCore/engine/EngineMethod.h"

namespace nimbret {

std::string_view rawValue(EngineMethod method) {
    return engineMethodNames.nameOf(method);
}

std::optional<EngineMethod> engineMethod(std::string_view rawValue) {
    return engineMethodNames.valueNamed(rawValue);
}

}  // namespace nimbret
