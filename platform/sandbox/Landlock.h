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
    // The first Landlock ABI under which the process can work within these rules; on a kernel with an older
    // one the file system stays unrestricted. The first ABI refuses every rename or link into another
    // folder, even within readWrite; the second allows them there.
    int requiredABI = 1;
};

// What a Landlock restriction achieved on this kernel.
struct LandlockOutcome {
    // The kernel's Landlock ABI version; 0 when it has no Landlock (not built in, or turned off).
    int abi = 0;
    // Whether the process is restricted: the kernel has Landlock at the rules' required ABI or a later one.
    // When not, nothing changed.
    bool applied = false;
    // Whether the process is scoped too (ABI 6 and later): its signals reach only processes of its own
    // sandbox, and it connects only to abstract Unix sockets made inside it.
    bool scoped = false;
};

// Restricts the calling process to `rules` with Landlock, for good (a restriction can only narrow later), at
// the highest file-system ABI that both the kernel and this build know, and scopes it where the kernel can
// (ABI 6), so that no other process of the user is reached by a signal or through an abstract Unix socket.
// Child processes inherit it. Sets no-new-privileges, which Landlock requires. Changes nothing on a kernel
// without Landlock or whose ABI is older than `rules.requiredABI`. Throws std::system_error when
// the kernel has Landlock but refuses the rules, and std::logic_error when the process already runs more than
// one thread: the restriction binds only the calling thread and the threads it starts afterwards, so it must
// come before any other thread.
LandlockOutcome restrictWithLandlock(const FileSystemRules& rules);

}  // namespace nimbret::sandbox
