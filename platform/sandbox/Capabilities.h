#pragma once

// The capabilities of a process: a service needs none, so that one started as root is no stronger than one
// started as its user (it can't read another root process's memory or environment, override file
// permissions, or signal others).

namespace nimbret::sandbox {

// Clears the calling thread's effective, permitted, inheritable and ambient capability sets and, when it
// may (it holds CAP_SETPCAP), its bounding set, so that no program it runs gains one back. A process that
// holds none is left as it is. Requires: no other thread runs, since capabilities belong to each thread.
// Throws std::system_error when the kernel refuses.
void dropCapabilities();

}  // namespace nimbret::sandbox
