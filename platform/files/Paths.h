#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret::files {

// The home folder the user database records for the current user id (getpwuid_r); when there is no such
// entry or it names no folder, the process's HOME; when that is unset too, "/". Computed on each call.
std::filesystem::path realHomeDirectory();

// The bundle prefix of this build followed by `suffix` (".nimbret.engine" gives
// "org.nimbret.nimbret.engine").
std::string bundleIdentifier(std::string_view suffix);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else <real home>/.local/share.
std::filesystem::path dataHomeDirectory();

// The data container of the service `identifier`: <data home>/<identifier> (dataHomeDirectory). It is also
// the service's "Application Support" folder. Nothing is created.
std::filesystem::path serviceContainer(std::string_view identifier);

// The absolute path that `path` names with every symbolic link, "." and ".." resolved (realpath(3)), or
// nothing when it names nothing or a component cannot be looked at. A relative path starts at the current
// folder. Asks the file system; safe for concurrent use.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path);

// The folder of the running executable (from /proc/self/exe), or the current folder when it cannot be read.
std::filesystem::path executableDirectory();

}  // namespace nimbret::files
