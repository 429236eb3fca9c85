#include "platform/system/LibraryThreads.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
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
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "Couldn't run again with passive waits: %s\n", std::strerror(errno));
}

void setBlasThreads(int count) {
    using SetThreads = void (*)(int);
    static const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (set) set(count);
}

}  // namespace nimbret
