#pragma once

// Unix stream sockets named by a path or, when the address's first byte is 0, in the abstract namespace: a
// listener that stands for a service of the user's, and a connection attempt, for the sandbox tests.
// Header-only.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace nimbret::testsupport {

namespace detail {

inline socklen_t localAddress(const std::string& address, sockaddr_un& where) {
    where = sockaddr_un{};
    where.sun_family = AF_UNIX;
    address.copy(where.sun_path, sizeof where.sun_path - 1);
    return socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
}

}  // namespace detail

// An abstract address that no other process's test takes: `name` with this process's id.
inline std::string abstractAddress(const std::string& name) {
    return std::string(1, '\0') + name + "-" + std::to_string(::getpid());
}

// A socket listening at `address` for as long as it lives. Throws std::runtime_error when it cannot listen.
class LocalListener {
  public:
    explicit LocalListener(const std::string& address)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un where;
        const socklen_t length = detail::localAddress(address, where);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
            ::listen(fd_, 4) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot listen on a local socket");
        }
    }
    ~LocalListener() { ::close(fd_); }
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

  private:
    int fd_;
};

// Connects a new socket to `address`: 0 on success, else the errno of the failure.
inline int connectLocal(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un where;
    const socklen_t length = detail::localAddress(address, where);
    const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&where), length) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace nimbret::testsupport
