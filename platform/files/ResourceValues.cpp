/*
 * Reads a file's metadata with statx and falls back to fstatat once the kernel reports that statx
 * does not exist. A process-wide flag remembers that answer, so later calls go straight to the
 * fallback. statusAt reports failure as an error number, which suits callers that expect missing
 * files; resourceValues wraps it and throws instead.
 */
#include "platform/files/ResourceValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files/FileError.h"

namespace nimbret::files {

namespace {

FileType fileType(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return FileType::regular;
        case S_IFDIR:
            return FileType::directory;
        case S_IFLNK:
            return FileType::symlink;
        default:
            return FileType::other;
    }
}

// A double near today's second counts resolves about a quarter of a microsecond, so finer
// differences between two timestamps are lost.
Date dateOf(std::int64_t seconds, std::uint32_t nanoseconds) {
    return Date::fromUnixSeconds(static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9);
}

// Tests the last path component: "/a/.b" is judged by ".b", and a bare entry name without a slash
// is judged whole.
bool hiddenName(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const char* last = slash != nullptr && slash[1] != '\0' ? slash + 1 : name;
    return last[0] == '.';
}

// Kernels or filters that refuse statx get fstatat, which has no birth time.
std::atomic<bool> statxUnavailable{false};

}  // namespace

namespace detail {

StatusResult statusAt(int folder, const char* name, bool followsLinks) {
    StatusResult result;
    ResourceValues& values = result.values;
    values.isHidden = hiddenName(name);
    if (!statxUnavailable.load(std::memory_order_relaxed)) {
        struct statx status {};
        // AT_NO_AUTOMOUNT: describing an automount point must not mount it.
        int flags = AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT | (followsLinks ? 0 : AT_SYMLINK_NOFOLLOW);
        unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO;
        if (statx(folder, name, flags, mask, &status) == 0) {
            // The kernel may fill fewer fields than the mask asked for. Each bit of stx_mask is
            // checked so that an unreported value stays absent instead of reading as zero.
            values.type = (status.stx_mask & STATX_TYPE) ? fileType(status.stx_mode) : FileType::other;
            if (status.stx_mask & STATX_SIZE) values.fileSize = static_cast<std::int64_t>(status.stx_size);
            if (status.stx_mask & STATX_BTIME)
                values.creationDate = dateOf(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
            if (status.stx_mask & STATX_MTIME)
                values.contentModificationDate = dateOf(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
            if (status.stx_mask & STATX_INO) values.fileNumber = status.stx_ino;
            // Packs the two halves into the form st_dev has, so device numbers from both branches
            // can be compared.
            values.device = makedev(status.stx_dev_major, status.stx_dev_minor);
            return result;
        }
        // Other errors, such as ENOENT, are answers about the file itself and are returned without
        // trying fstatat.
        if (errno != ENOSYS) {
            result.errorNumber = errno;
            return result;
        }
        // Relaxed order is enough because the flag publishes no other data; threads racing here
        // merely store the same value.
        statxUnavailable.store(true, std::memory_order_relaxed);
    }
    struct stat status {};
    if (fstatat(folder, name, &status, followsLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        result.errorNumber = errno;
        return result;
    }
    values.type = fileType(status.st_mode);
    values.fileSize = static_cast<std::int64_t>(status.st_size);
    values.contentModificationDate =
        dateOf(status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
    values.fileNumber = status.st_ino;
    values.device = status.st_dev;
    return result;
}

}  // namespace detail

ResourceValues resourceValues(const std::string& path, bool followsLinks) {
    auto result = detail::statusAt(AT_FDCWD, path.c_str(), followsLinks);
    if (result.errorNumber != 0) throw FileError("couldn't read the attributes of", path, result.errorNumber);
    return result.values;
}

bool isPackage(const std::string&) {
    return false;
}

}  // namespace nimbret::files
