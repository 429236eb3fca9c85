#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/foundation/EnumNames.h"

namespace nimbret {

// The twelve methods of EngineXPC::call, named by their raw values (the case names). A method name travels
// as the call's method argument, never as JSON.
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

inline constexpr EnumNames<EngineMethod, 12> engineMethodNames{{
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

inline constexpr std::array<EngineMethod, 12> allEngineMethods = engineMethodNames.values();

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
