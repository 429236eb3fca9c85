#include "platform/system/LibraryThreads.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbret {

namespace {

bool holds(const char* name, const char* value) {
    const char* current = std::getenv(name);
    // Both libraries read their values without regard to case.
    return current != nullptr && ::strcasecmp(current, value) == 0;
}

}  // namespace

void runWithPassiveWaits(char** argv, BlasThreads blas) {
    const bool deferred = blas == BlasThreads::deferred;
    if (holds("OMP_WAIT_POLICY", "PASSIVE") && std::getenv("GOMP_SPINCOUNT") != nullptr &&
        (!deferred || holds("OPENBLAS_NUM_THREADS", "1")))
        return;
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::setenv("GOMP_SPINCOUNT", kBarrierSpins, 0);
    if (deferred) ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // By the executable's own path: the kernel names a process after the file it executes, and "exe" would
    // stand in ps, top, systemctl and the kernel's log. /proc/self/exe is the fallback when the path can't
    // be read or no longer names the file.
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        ::execv(path, argv);
    }
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "Couldn't run again with passive waits: %s\n", std::strerror(errno));
}

void setBlasThreads(int count) {
    using SetThreads = void (*)(int);
    static const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (set) set(count);
}

}  // namespace nimbret
