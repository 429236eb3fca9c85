#include "NimbretCore/engine/EngineMethod.h"

namespace nimbret {

namespace {
constexpr std::array<std::string_view, 12> names{"status",   "related",  "search",      "cancelSearch",
                                                 "settings", "feedback", "log",         "stats",
                                                 "touch",    "rescan",   "deleteIndex", "deleteJournal"};
}

std::string_view rawValue(EngineMethod method) {
    return names[static_cast<std::size_t>(method)];
}

std::optional<EngineMethod> engineMethod(std::string_view rawValue) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == rawValue) return static_cast<EngineMethod>(i);
    }
    return std::nullopt;
}

}  // namespace nimbret
