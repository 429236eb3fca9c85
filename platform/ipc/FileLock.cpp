/*
 * Takes exclusive flock locks on files, creating the files when missing. Both ways in open the
 * file first, then share one locking step that either waits or gives up at once. The lock lives
 * with the open descriptor, so whoever owns the descriptor owns the lock.
 */
#include "platform/ipc/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

namespace {

UniqueFd openLockFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throw IpcError("Couldn't open the lock file " + path.string() + ": " + std::strerror(errno) + ".");
    return fd;
}

// Takes the lock on `fd`, waiting for it when `wait`; false when it doesn't wait and somebody holds it.
bool take(int fd, const std::filesystem::path& path, bool wait) {
    // A signal can interrupt the wait with EINTR; the loop then asks again, so only a real failure
    // throws.
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK && !wait) return false;
        if (errno != EINTR)
            throw IpcError("Couldn't lock " + path.string() + ": " + std::strerror(errno) + ".");
    }
    return true;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) : fd_(openLockFile(path)) {
    take(fd_.get(), path, true);
}

std::optional<FileLock> FileLock::tryToTake(const std::filesystem::path& path) {
    UniqueFd fd = openLockFile(path);
    if (!take(fd.get(), path, false)) return std::nullopt;
    return FileLock(std::move(fd));
}

}  // namespace nimbret::ipc
