/*
 * Writes and reads one extended attribute that serves as the backup mark; its value is stored as
 * five characters without a terminating null.
 */
#include "platform/files/BackupExclusion.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/files/FileError.h"

namespace nimbret::files {

namespace {
constexpr const char* attribute = "user.xdg.robots.backup";
constexpr std::string_view excluded = "false";
}  // namespace

void setExcludedFromBackup(const std::filesystem::path& path) {
    if (::setxattr(path.c_str(), attribute, excluded.data(), excluded.size(), 0) == 0) return;
    if (errno == ENOTSUP) return;
    throw FileError("couldn't mark to be left out of backups", path, errno);
}

bool isExcludedFromBackup(const std::filesystem::path& path) noexcept {
    char value[8];
    // A missing attribute gives -1, and so does a value longer than the buffer, so the size test
    // rejects both before value is looked at.
    auto size = ::getxattr(path.c_str(), attribute, value, sizeof value);
    return size == ssize_t(excluded.size()) && std::string_view(value, size) == excluded;
}

}  // namespace nimbret::files
