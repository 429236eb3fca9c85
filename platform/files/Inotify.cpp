/*
 * Hands each call to the Linux kernel and folds errno into the return value, so that a caller
 * needn't read a per-thread error that later calls may overwrite.
 */
#include "platform/files/Inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace nimbret::files {

namespace {

class KernelInotify final : public Inotify {
  public:
    int open() override {
        int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return descriptor < 0 ? -errno : descriptor;
    }

    int addWatch(int descriptor, const std::string& path, std::uint32_t mask) override {
        int watch = ::inotify_add_watch(descriptor, path.c_str(), mask);
        // Real watch descriptors start at 1, so a negative result can't be mistaken for one.
        return watch < 0 ? -errno : watch;
    }

    void removeWatch(int descriptor, int watch) override { ::inotify_rm_watch(descriptor, watch); }

    ssize_t read(int descriptor, void* buffer, std::size_t size) override {
        ssize_t count = ::read(descriptor, buffer, size);
        return count < 0 ? -errno : count;
    }

    void close(int descriptor) override { ::close(descriptor); }
};

}  // namespace

Inotify& systemInotify() {
    // Created once, on the first call, even when threads race to it.
    static KernelInotify inotify;
    return inotify;
}

}  // namespace nimbret::files
