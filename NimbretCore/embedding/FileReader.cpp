/*
 * Wraps one POSIX descriptor that the constructor opens and the destructor closes, so a
 * constructed reader holds an open file. contents() drives read() until it returns 0.
 */
#include "NimbretCore/embedding/FileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nimbret {

FileReader::FileReader(const std::filesystem::path& file) : file_(file) {
    do {
        descriptor_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor_ < 0 && errno == EINTR);
    // Throwing from the constructor means the destructor doesn't run, so close() is not called
    // with -1.
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open " + file.string());
}

FileReader::~FileReader() {
    ::close(descriptor_);
}

std::size_t FileReader::read(void* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t count = ::read(descriptor_, buffer, capacity);
        // A count below `capacity` is not yet the end; callers go on until 0.
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "Cannot read " + file_.string());
    }
}

std::string FileReader::contents(const std::filesystem::path& file) {
    FileReader reader(file);
    std::string text;
    char buffer[64 * 1024];
    while (std::size_t count = reader.read(buffer, sizeof buffer)) text.append(buffer, count);
    return text;
}

}  // namespace nimbret
