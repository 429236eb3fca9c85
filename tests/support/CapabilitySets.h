#pragma once

// The capability sets of this process as /proc/self/status shows them, for the sandbox tests. Header-only.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace nimbret::testsupport {

// The sets by their names in /proc/self/status ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb").
inline std::map<std::string, std::uint64_t> capabilitySets() {
    std::map<std::string, std::uint64_t> sets;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Cap") && line.find(':') == 6)
            sets[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16);
    }
    return sets;
}

// The capabilities this process holds or may take up (its effective, permitted, inheritable and ambient
// sets joined); 0 when it holds none.
inline std::uint64_t heldCapabilities() {
    auto sets = capabilitySets();
    return sets["CapEff"] | sets["CapPrm"] | sets["CapInh"] | sets["CapAmb"];
}

// Whether this process holds `capability` (CAP_...) in its effective set.
inline bool holdsCapability(int capability) {
    return (capabilitySets()["CapEff"] >> capability) & 1;
}

}  // namespace nimbret::testsupport
