#pragma once

#include <filesystem>
#include <string>

namespace nimbret::files {

// The one failure of file access: what was attempted, the path, and the system's error number (in
// std::generic_category, so `code() == std::errc::no_such_file_or_directory` compares as expected). It is a
// std::filesystem::filesystem_error, so code that catches that or std::system_error sees it too.
class FileError : public std::filesystem::filesystem_error {
  public:
    FileError(const std::string& operation, const std::filesystem::path& path, int error);

    // The system's error number (ENOENT, EACCES, EFBIG…).
    int error() const noexcept { return code().value(); }

    // Whether the path, or a folder on the way to it, is not there (ENOENT, ENOTDIR).
    bool isNoSuchFile() const noexcept;
};

}  // namespace nimbret::files
