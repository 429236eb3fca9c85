/*
 * Loads a regular file into one string with the POSIX calls open, fstat and read, and turns
 * failures into a filesystem_error. The size from fstat only sets the first length of the buffer;
 * the data ends where read returns 0.
 */
#include "EmbeddingGemma2/tokenizer/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nimbret {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw std::filesystem::filesystem_error("couldn't read", file,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

std::string readFileBytes(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(file, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        fail(file, error);
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (true) {
        // An unchanged file gets here too: with 10 of 10 bytes filled, the buffer becomes 65546
        // bytes long, so that the next read has room to report the end with 0.
        if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);  // the file grew meanwhile
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            fail(file, error);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

}  // namespace nimbret
