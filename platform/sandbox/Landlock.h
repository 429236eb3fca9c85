#pragma once

#include <filesystem>
#include <vector>

namespace nimbret::sandbox {

// Which parts of the file system a process keeps once restricted. Everything below a listed path is covered;
// a path that does not exist is skipped. A listed file (not a folder) gets the rights that apply to files.
struct FileSystemRules {
    // Files may be read and executed, folders listed.
    std::vector<std::filesystem::path> readOnly;
    // Anything: read, write, create, remove, rename within.
    std::vector<std::filesystem::path> readWrite;
};

// What a Landlock restriction achieved on this kernel.
struct LandlockOutcome {
    // The kernel's Landlock ABI version; 0 when it has no Landlock (not built in, or turned off), and then
    // nothing changed.
    int abi = 0;
    // Whether the process is scoped too (ABI 6 and later): its signals reach only processes of its own
    // sandbox, and it connects only to abstract Unix sockets made inside it.
    bool scoped = false;

    bool applied() const { return abi > 0; }
};

// Restricts the calling process to `rules` with Landlock, for good (a restriction can only narrow later), at
// the highest file-system ABI that both the kernel and this build know, and scopes it where the kernel can
// (ABI 6), so that no other process of the user is reached by a signal or through an abstract Unix socket.
// Child processes inherit it. Sets no-new-privileges, which Landlock requires. Throws std::system_error when
// the kernel has Landlock but refuses the rules, and std::logic_error when the process already runs more than
// one thread: the restriction binds only the calling thread and the threads it starts afterwards, so it must
// come before any other thread.
LandlockOutcome restrictWithLandlock(const FileSystemRules& rules);

}  // namespace nimbret::sandbox
