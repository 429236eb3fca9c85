#include "platform/files/FileError.h"

#include <system_error>

namespace nimbret::files {

FileError::FileError(const std::string& operation, const std::filesystem::path& path, int error)
    : std::filesystem::filesystem_error(operation, path, std::error_code(error, std::generic_category())) {}

}  // namespace nimbret::files
