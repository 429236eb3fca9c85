#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbret::files {

// The seam between FileEventStream and the kernel's inotify calls, so that a test can stand in for the kernel
// (script its records, refuse a watch). Failures are returned as the negated error number, never thrown.
// Safe for concurrent use, as the system calls are.
class Inotify {
  public:
    virtual ~Inotify() = default;

    // A new instance's descriptor, non-blocking and close-on-exec, or -errno.
    virtual int open() = 0;

    // Watches the folder `path` for the IN_* events of `mask` and returns the watch descriptor (the same
    // one again for a folder already watched through another path), or -errno (ENOSPC at the watch limit,
    // EACCES, ENOENT, ENOTDIR for IN_ONLYDIR on anything but a folder).
    virtual int addWatch(int descriptor, const std::string& path, std::uint32_t mask) = 0;

    // Ends a watch; the instance then reads IN_IGNORED for it. A watch that is gone already is no failure.
    virtual void removeWatch(int descriptor, int watch) = 0;

    // Reads whole records into `buffer` (at least sizeof(inotify_event) + NAME_MAX + 1 bytes): their byte
    // count, or -errno (-EAGAIN when nothing waits).
    virtual ssize_t read(int descriptor, void* buffer, std::size_t size) = 0;

    // Closes the instance, ending its watches.
    virtual void close(int descriptor) = 0;
};

// The kernel's inotify. The same object for the whole process.
Inotify& systemInotify();

}  // namespace nimbret::files
