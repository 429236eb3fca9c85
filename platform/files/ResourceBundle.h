#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbret::files {

// The core module's resource bundle, the folder NIMBRET_RESOURCE_BUNDLE_NAME, located once per process.
// Candidates, in order: the installed resources folder beside the executable (<exe>/../share/nimbret), the
// folder of the binary that holds this code (a shared object, when it is one), and the executable's own
// folder. The first candidate that holds a readable bundle folder is used and kept.
// Throws std::runtime_error "unable to find bundle named <name without .bundle> in <candidates>" when no
// candidate holds it. Safe for concurrent use.
const std::filesystem::path& coreResourceBundle();

// The first candidate of `candidates` that holds a readable folder `name`, or nothing.
std::optional<std::filesystem::path> locateBundle(const std::vector<std::filesystem::path>& candidates,
                                                  std::string_view name);

}  // namespace nimbret::files
