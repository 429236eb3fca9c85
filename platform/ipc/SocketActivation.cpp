/*
 * Decides from the environment whether descriptor 3 was meant for this process, clears the
 * variables whatever the answer, and checks the socket's kind before taking ownership of it.
 */
#include "platform/ipc/SocketActivation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {

namespace {

constexpr int kFirstPassedDescriptor = 3;

// Empty, negative or partly numeric text counts as absent: for "12x" strtol stops at the x, so
// `end` isn't at the terminator.
std::optional<long> number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0) return std::nullopt;
    return value;
}

// The -1 of a failed query equals none of the values compared below, so a descriptor that is
// closed or no socket is refused like one of the wrong kind.
int option(int fd, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return -1;
    return value;
}

}  // namespace

std::optional<UniqueFd> takeActivatedSocket() {
    auto pid = number("LISTEN_PID");
    auto count = number("LISTEN_FDS");
    bool ours = pid && count && *pid == long(::getpid()) && *count >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours) return std::nullopt;
    int fd = kFirstPassedDescriptor;
    if (option(fd, SO_DOMAIN) != AF_UNIX || option(fd, SO_TYPE) != SOCK_STREAM ||
        option(fd, SO_ACCEPTCONN) != 1) {
        throw IpcError(
            "The socket passed by the service manager is not a listening Unix-domain stream socket.");
    }
    // Descriptors passed beside the first are not used, but must not leak into child processes either.
    for (long passed = 0; passed < *count; ++passed) ::fcntl(int(fd + passed), F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
}

}  // namespace nimbret::ipc
