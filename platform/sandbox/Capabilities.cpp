#include "platform/sandbox/Capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nimbret::sandbox {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool holdsEffective(const __user_cap_data_struct (&sets)[_LINUX_CAPABILITY_U32S_3], int capability) {
    return (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

}  // namespace

void dropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) fail("reading the capabilities");
    // Dropping from the bounding set takes CAP_SETPCAP; without it nothing in the bounding set can be
    // gained anyway, since no-new-privileges keeps exec from granting what the process doesn't hold.
    if (holdsEffective(sets, CAP_SETPCAP)) {
        for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) fail("dropping a bounding capability");
        }
    }
    // Kernels before 4.3 have no ambient set.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        fail("clearing the ambient capabilities");
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0) fail("dropping the capabilities");
}

}  // namespace nimbret::sandbox
