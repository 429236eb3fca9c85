#pragma once

#include <filesystem>
#include <string_view>

namespace nimbret::ipc {

// The private folder that holds the services' sockets and lock files, created (mode 0700) when missing:
// "$XDG_RUNTIME_DIR/nimbret" when XDG_RUNTIME_DIR is an absolute path naming a folder, else
// "/tmp/nimbret-<uid>". Either way the folder must be a real folder (not a link) owned by the effective user;
// one with wider permissions is narrowed to 0700. Throws IpcError when the folder cannot be made or is not
// ours, which is what keeps another user from planting a socket or a link there. Safe for concurrent use.
std::filesystem::path runtimeFolder();

// Makes `folder` (mode 0700) when missing, then checks it as runtimeFolder() does: a real folder owned by the
// effective user, narrowed to 0700 when wider. Throws IpcError otherwise.
void ensurePrivateFolder(const std::filesystem::path& folder);

// "<runtime folder>/<identifier>.sock". Throws IpcError for an identifier that is empty, starts with a dot or
// holds a character other than letters, digits, '.', '-' and '_' (it becomes a file name).
std::filesystem::path serviceSocketPath(std::string_view identifier);

// "<runtime folder>/<identifier>.lock": held while a client starts the service on demand. Same checks.
std::filesystem::path serviceLockPath(std::string_view identifier);

// "<runtime folder>/<identifier>.running": held by the service's listener for as long as it lives, so that
// a second instance learns of the first without connecting to it. Same checks.
std::filesystem::path serviceRunningLockPath(std::string_view identifier);

}  // namespace nimbret::ipc
