#pragma once

namespace nimbret::sandbox {

enum class FilterOutcome {
    applied,      // from now on no thread of the process can open a network socket
    unsupported,  // the kernel has no seccomp filters: nothing changed
};

// Installs a seccomp filter on every thread of the process that refuses, with EACCES, creating sockets of any
// family but AF_UNIX (socket and socketpair), so local IPC keeps working while the network is out of reach.
// It also refuses io_uring (EPERM), through which sockets could be opened without the socket call, and stops
// the process on a system call made through another architecture's calling convention, where the filter
// could be bypassed. Child processes inherit it; it can't be lifted. Sets no-new-privileges. Throws
// std::system_error when the kernel has seccomp but refuses the filter.
FilterOutcome refuseNetworkSockets();

}  // namespace nimbret::sandbox
