#include "platform/sandbox/NetworkFilter.h"

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace nimbret::sandbox {

namespace {

class Filter {
  public:
    Filter() : context_(seccomp_init(SCMP_ACT_ALLOW)) {
        if (context_ == nullptr)
            throw std::system_error(ENOMEM, std::generic_category(), "creating the filter");
    }
    ~Filter() { seccomp_release(context_); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    scmp_filter_ctx get() const { return context_; }

  private:
    scmp_filter_ctx context_;
};

void check(int status, const char* what) {
    if (status < 0) throw std::system_error(-status, std::generic_category(), what);
}

}  // namespace

FilterOutcome refuseNetworkSockets() {
    // Without seccomp the kernel reports EINVAL for a mode it doesn't know.
    if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) return FilterOutcome::unsupported;
    Filter filter;
    // The first argument, the socket's family, is anything but AF_UNIX.
    const scmp_arg_cmp notLocal{0, SCMP_CMP_NE, AF_UNIX, 0};
    check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, notLocal),
          "filtering socket");
    check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1, notLocal),
          "filtering socketpair");
    check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0),
          "filtering io_uring");
    // A call through a foreign calling convention stops the process; every thread gets the filter.
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS),
          "refusing other ABIs");
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1), "synchronising threads");
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_NNP, 1), "setting no-new-privileges");
    check(seccomp_load(filter.get()), "loading the filter");
    return FilterOutcome::applied;
}

}  // namespace nimbret::sandbox
