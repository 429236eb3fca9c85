#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// An exclusive lock (flock) on a file, which is created (mode 0600) when missing. Held until the object
// ends, or the process does: the kernel releases it with the last descriptor. Move-only.
class FileLock {
  public:
    // Waits until the lock is free and takes it. Throws IpcError when the file can't be opened or locked.
    explicit FileLock(const std::filesystem::path& path);

    // Takes the lock when nobody holds it; nothing when somebody does. Throws IpcError like the constructor.
    static std::optional<FileLock> tryToTake(const std::filesystem::path& path);

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace nimbret::ipc
