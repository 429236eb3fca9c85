#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

namespace nimbret::testsupport {

// Runs `body` on a new thread that file permission bits bind even when the tests run as root: the thread
// drops the capabilities that override them (capabilities belong to a thread on Linux, so the rest of the
// process keeps its own). Returns false, without running `body`, when the capabilities cannot be dropped.
// An exception thrown by `body` is rethrown on the calling thread.
template <class Body>
bool runBoundByPermissions(Body&& body) {
    bool dropped = false;
    std::exception_ptr failure;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) return;
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            data[capability / 32].effective &= ~(1u << (capability % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
    return dropped;
}

}  // namespace nimbret::testsupport
