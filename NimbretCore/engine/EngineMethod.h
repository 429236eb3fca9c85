#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/foundation/EnumNames.h"

namespace nimbret {

// The methods of EngineXPC::call, named by their raw values (the case names). A method name travels as the
// call's method argument, never as JSON.
enum class EngineMethod {
    status,
    related,
    search,
    cancelSearch,
    settings,
    feedback,
    log,
    stats,
    touch,
    rescan,
    deleteIndex,
    deleteJournal
};

// How many methods EngineMethod has. The names table must name exactly this many, each once, or it does not
// compile, so a method added to the enum and its table must be counted here too.
inline constexpr std::size_t engineMethodCount = 12;

inline constexpr EnumNames<EngineMethod, engineMethodCount> engineMethodNames{{
    {EngineMethod::status, "status"},
    {EngineMethod::related, "related"},
    {EngineMethod::search, "search"},
    {EngineMethod::cancelSearch, "cancelSearch"},
    {EngineMethod::settings, "settings"},
    {EngineMethod::feedback, "feedback"},
    {EngineMethod::log, "log"},
    {EngineMethod::stats, "stats"},
    {EngineMethod::touch, "touch"},
    {EngineMethod::rescan, "rescan"},
    {EngineMethod::deleteIndex, "deleteIndex"},
    {EngineMethod::deleteJournal, "deleteJournal"},
}};

inline constexpr std::array<EngineMethod, engineMethodCount> allEngineMethods = engineMethodNames.values();

std::string_view rawValue(EngineMethod method);
// The method whose raw value is exactly `rawValue` (case-sensitive, nothing trimmed), or nothing.
std::optional<EngineMethod> engineMethod(std::string_view rawValue);

}  // namespace nimbret

// A method hashes as its raw value.
template <>
struct std::hash<nimbret::EngineMethod> {
    std::size_t operator()(nimbret::EngineMethod method) const noexcept {
        return std::hash<std::string_view>{}(nimbret::rawValue(method));
    }
};
