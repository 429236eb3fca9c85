#pragma once

// Unix-domain stream sockets: the listening and connecting ends of a service's socket, the peer's
// credentials, and whole-buffer sends. Every descriptor made here is close-on-exec.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// Who is on the other end of a connected socket, as the kernel recorded it when the connection was made.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A listening socket bound to `path`, whose file gets mode 0600. A socket file left behind by a process that
// ended is replaced; throws IpcError when a live service already listens there, when `path` exists and is not
// a socket, when it is too long for a socket address, or on any other failure.
UniqueFd listenOn(const std::filesystem::path& path);

// A socket connected to `path`. Returns an empty descriptor and sets `error` to the errno value when it can't
// connect: ENOENT when nothing is there, ECONNREFUSED when the socket file is left over and nobody listens.
UniqueFd connectTo(const std::filesystem::path& path, int& error);

// The credentials of the peer of `socket`. Throws IpcError when the kernel can't tell.
PeerCredentials peerCredentials(int socket);

// Writes all of `bytes`, resuming after short writes and interruptions, without raising SIGPIPE. Returns
// false when the connection is broken.
bool sendAll(int socket, std::span<const std::uint8_t> bytes);

}  // namespace nimbret::ipc
