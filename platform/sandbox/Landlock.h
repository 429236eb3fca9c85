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

enum class RestrictionOutcome {
    applied,      // from now on the process reaches only what the rules allow
    unsupported,  // the kernel has no Landlock (not built in, or turned off): nothing changed
};

// Restricts the calling process to `rules` with Landlock, for good (a restriction can only narrow later), at
// the highest file-system ABI that both the kernel and this build know. Child processes inherit it. Sets
// no-new-privileges, which Landlock requires. Throws std::system_error when the kernel has Landlock but
// refuses the rules, and std::logic_error when the process already runs more than one thread: the restriction
// binds only the calling thread and the threads it starts afterwards, so it must come before any other
// thread.
RestrictionOutcome restrictFileSystem(const FileSystemRules& rules);

}  // namespace nimbret::sandbox
