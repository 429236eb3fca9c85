/*
 * Puts fuzz input on disk for parsers that take a path. The first request creates a folder named
 * after the process ID, and each write truncates the file of that name, so a new input replaces
 * the last one.
 */
#include "fuzz/support/InputFile.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace nimbret::fuzz {

namespace {

class ProcessFolder {
  public:
    ProcessFolder()
        : path_(std::filesystem::temp_directory_path() / ("nimbret-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ProcessFolder() {
        // With an error code, a failed removal does not throw filesystem_error out of the
        // destructor, which would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& inputFolder() {
    static const ProcessFolder folder;
    return folder.path();
}

std::filesystem::path writeInputFile(const std::string& name, std::string_view bytes) {
    const std::filesystem::path file = inputFolder() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write the input file " + file.string());
    return file;
}

std::filesystem::path writeInputFile(const std::string& name, std::span<const std::uint8_t> bytes) {
    return writeInputFile(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace nimbret::fuzz
