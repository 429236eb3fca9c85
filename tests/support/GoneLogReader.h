#pragma once

// A service's log as a pipe whose reader goes away, as when the client that started the service was piped
// into a program that has ended: the log file is a FIFO the test reads until `leave()`. And a client that
// ends its connection inside a frame, which a service logs as an error. Header-only.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/LocalSockets.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

class GoneLogReader {
  public:
    GoneLogReader() : path_(folder_ / "log") {
        // Read before the service opens it for writing, which would wait for a reader otherwise.
        if (::mkfifo(path_.c_str(), 0600) != 0 ||
            (reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            throw std::runtime_error("cannot make the log pipe");
    }
    ~GoneLogReader() { leave(); }
    GoneLogReader(const GoneLogReader&) = delete;
    GoneLogReader& operator=(const GoneLogReader&) = delete;

    // The path for NIMBRET_LOG_FILE.
    const std::filesystem::path& path() const { return path_; }

    // From now on a write to the log finds no reader.
    void leave() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }

  private:
    TemporaryFolder folder_;
    std::filesystem::path path_;
    int reader_ = -1;
};

// Connects to the service socket at `path`, sends the first byte of a frame and closes the connection.
inline void endInsideAFrame(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where;
    const socklen_t length = detail::localAddress(path.string(), where);
    const char byte = 0;
    const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&where), length) == 0 &&
                      ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
    if (fd >= 0) ::close(fd);
    if (!sent) throw std::runtime_error("cannot reach the service at " + path.string());
}

}  // namespace nimbret::testsupport
