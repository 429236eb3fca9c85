#pragma once

#include <sys/socket.h>

#include <vector>

namespace nimbret::sandbox {

// What a process may do with sockets once filtered.
struct SocketRules {
    // The address families that socket and socketpair may create (AF_UNIX, AF_INET, ...).
    std::vector<int> families{AF_UNIX};
    // Whether the process may reach other processes' sockets: connect, and Unix datagram sockets, which send
    // to any address without connecting. Without, a process only listens, accepts, and uses the sockets it
    // was handed or made in pairs.
    bool connects = true;
    // Whether, when it connects, it may reach other processes' Unix sockets too. Without, socket() makes no
    // Unix socket and socketpair() no datagram pair: the process connects over its other families only, and
    // its Unix sockets are the ones it had before the filter, the ones it accepts and connected pairs, none
    // of which reaches a socket file or an abstract address. Only counts with `connects`.
    bool localConnects = true;
};

enum class FilterOutcome {
    applied,      // from now on every thread of the process keeps to the rules
    unsupported,  // the kernel has no seccomp filters: nothing changed
};

// Installs a seccomp filter on every thread of the process that keeps its sockets to `rules`: socket and
// socketpair of any other family fail with EACCES, and so, without `rules.connects`, do connect and the
// making of Unix datagram sockets (SOCK_DGRAM, and SOCK_RAW, of which the kernel makes one), or, without
// `rules.localConnects`, the making of Unix sockets but stream and sequenced-packet pairs. It also refuses
// io_uring (EPERM), through which sockets could be opened and connected without those calls, and stops the
// process on a system call made through another architecture's calling convention, where the filter could
// be bypassed. Child processes inherit it; it can't be lifted. Sets no-new-privileges. Throws
// std::system_error when the kernel has seccomp but refuses the filter.
FilterOutcome filterSockets(const SocketRules& rules);

}  // namespace nimbret::sandbox
