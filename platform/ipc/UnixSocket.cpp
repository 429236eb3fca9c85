#include "platform/ipc/UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

namespace {

sockaddr_un address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        throw IpcError("The socket path " + text + " is too long for a socket address.");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd streamSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw IpcError(std::string("Couldn't create a socket: ") + std::strerror(errno) + ".");
    return fd;
}

[[noreturn]] void failAt(const std::filesystem::path& path, const std::string& reason) {
    throw IpcError("Couldn't listen on " + path.string() + ": " + reason);
}

}  // namespace

UniqueFd listenOn(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) failAt(path, "it is not a socket.");
        int error = 0;
        if (connectTo(path, error)) failAt(path, "the service is already running.");
        // Anything but a refusal means the file may still belong to someone: leave it alone.
        if (error != ECONNREFUSED) failAt(path, std::string(std::strerror(error)) + ".");
    }
    // The socket is bound, restricted and listening under a name of its own before it takes the service's
    // name in one rename, so a client never finds a socket that refuses it or has the wrong mode, and a file
    // left over by a service that ended is replaced.
    const std::filesystem::path staging = path.string() + "." + std::to_string(::getpid());
    sockaddr_un where = address(staging);
    UniqueFd fd = streamSocket();
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT)
        failAt(path, std::string(std::strerror(errno)) + ".");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        failAt(path, std::string(std::strerror(errno)) + ".");
    }
    if (::chmod(staging.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::rename(staging.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(staging.c_str());
        failAt(path, std::string(std::strerror(error)) + ".");
    }
    return fd;
}

UniqueFd connectTo(const std::filesystem::path& path, int& error) {
    sockaddr_un where = address(path);
    UniqueFd fd = streamSocket();
    int status;
    do {
        status = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        error = errno;
        return UniqueFd();
    }
    error = 0;
    return fd;
}

PeerCredentials peerCredentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        throw IpcError(std::string("Couldn't read the peer's credentials: ") + std::strerror(errno) + ".");
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool sendAll(int socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(std::size_t(sent));
    }
    return true;
}

}  // namespace nimbret::ipc
