#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nimbret {

// Reads one file from start to end in pieces of the caller's size, so a file of any size passes through
// bounded memory. Failures to open and to read throw std::system_error naming the file; closing is never
// reported. Not safe for concurrent use.
class FileReader {
  public:
    explicit FileReader(const std::filesystem::path& file);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads up to `capacity` bytes into `buffer`; returns how many, 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t capacity);

    // The whole contents of a small file.
    static std::string contents(const std::filesystem::path& file);

  private:
    std::filesystem::path file_;
    int descriptor_;
};

}  // namespace nimbret
