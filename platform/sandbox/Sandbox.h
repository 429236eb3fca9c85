#pragma once

// The sandbox a service enters at start: Landlock keeps it to the folders it may read and write and, where
// the kernel scopes, off the other processes of the user; a seccomp filter keeps its sockets to the families
// and uses it needs; and it holds no capability, even when started as root. Each facility the kernel lacks
// (Landlock, or the ABI the rules need; its scoping; seccomp filters) is logged once, at error level in the
// "sandbox" category, and the service goes on without it.
//
//     sandbox::SandboxRules rules{.files = {.readOnly = {home}, .readWrite = {container, runtime}},
//                                 .sockets = {.families = {AF_UNIX}, .connects = false}};
//     rules.files = sandbox::withSystemFiles(rules.files);
//     sandbox::enterSandbox(rules);   // in main, before any thread starts

#include "platform/sandbox/Capabilities.h"
#include "platform/sandbox/Landlock.h"
#include "platform/sandbox/SocketFilter.h"

namespace nimbret::sandbox {

struct SandboxRules {
    FileSystemRules files;
    SocketRules sockets;
};

struct SandboxOutcome {
    LandlockOutcome landlock;
    FilterOutcome sockets;
};

// `rules` plus what any process of this build needs to run: read-only the system's programs, libraries,
// configuration and shared data (/usr, /bin, /sbin, /lib, /lib32, /lib64, /libx32, /etc, /opt), the process
// and device information (/proc, /sys), the random devices and /dev/zero; read-write /dev/null.
FileSystemRules withSystemFiles(FileSystemRules rules);

// Restricts the process with Landlock (restrictWithLandlock), filters its sockets (filterSockets) and drops
// its capabilities (dropCapabilities). Requires: called before the process starts any other thread. Throws
// what those throw when the kernel refuses a restriction it has.
SandboxOutcome enterSandbox(const SandboxRules& rules);

}  // namespace nimbret::sandbox
