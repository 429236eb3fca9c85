#pragma once

#include <filesystem>
#include <string>

namespace nimbret {

// The whole content of `file`. Throws std::filesystem::filesystem_error with the system's error (a missing
// file, a folder, no permission, a failed read).
std::string readFileBytes(const std::filesystem::path& file);

}  // namespace nimbret
