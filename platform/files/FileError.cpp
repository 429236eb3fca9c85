/*
 * Wraps an errno value in the standard filesystem exception and recognises the missing-path
 * errors.
 */
#include "platform/files/FileError.h"

#include <cerrno>
#include <system_error>

namespace nimbret::files {

FileError::FileError(const std::string& operation, const std::filesystem::path& path, int error)
    : std::filesystem::filesystem_error(operation, path, std::error_code(error, std::generic_category())) {}

// ENOTDIR arises when something other than a folder stands where the path needs one.
bool FileError::isNoSuchFile() const noexcept {
    return error() == ENOENT || error() == ENOTDIR;
}

}  // namespace nimbret::files
