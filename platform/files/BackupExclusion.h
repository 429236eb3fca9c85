#pragma once

#include <filesystem>

namespace nimbret::files {

// Marks a file or folder to be left out of backups: the extended attribute "user.xdg.robots.backup" =
// "false", which backup tools read. A file system without user attributes has nothing to mark, which counts
// as done. Throws FileError for every other failure (a missing path, no permission).
void setExcludedFromBackup(const std::filesystem::path& path);

// Whether the path carries the mark.
bool isExcludedFromBackup(const std::filesystem::path& path) noexcept;

}  // namespace nimbret::files
