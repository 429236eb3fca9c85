#pragma once

// The sandbox a service enters at start: Landlock keeps it to the folders it may read and write, and a
// seccomp filter keeps it off the network while local IPC goes on. Each facility the kernel lacks is logged
// once, at error level in the "sandbox" category, and the service goes on without it.
//
//     auto rules = sandbox::FileSystemRules{.readOnly = {home}, .readWrite = {container, runtime}};
//     sandbox::enterSandbox(sandbox::withSystemFiles(rules));   // in main, before any thread starts

#include "platform/sandbox/Landlock.h"
#include "platform/sandbox/NetworkFilter.h"

namespace nimbret::sandbox {

struct SandboxOutcome {
    RestrictionOutcome fileSystem;
    FilterOutcome network;
};

// `rules` plus what any process of this build needs to run: read-only the system's programs, libraries,
// configuration and shared data (/usr, /bin, /sbin, /lib, /lib32, /lib64, /libx32, /etc, /opt), the process
// and device information (/proc, /sys), the random devices and /dev/zero; read-write /dev/null.
FileSystemRules withSystemFiles(FileSystemRules rules);

// Restricts the file system to `rules` (restrictFileSystem) and refuses network sockets
// (refuseNetworkSockets). Requires: called before the process starts any other thread. Throws what those
// throw when the kernel refuses a restriction it has.
SandboxOutcome enterSandbox(const FileSystemRules& rules);

}  // namespace nimbret::sandbox
