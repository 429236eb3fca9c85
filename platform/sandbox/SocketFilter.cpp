#include "platform/sandbox/SocketFilter.h"

#include <seccomp.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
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

// The type bits of socket's and socketpair's second argument, without SOCK_CLOEXEC and SOCK_NONBLOCK.
constexpr scmp_datum_t kSocketTypeMask = 0xf;

bool allowsFamily(const SocketRules& rules, int family) {
    return std::find(rules.families.begin(), rules.families.end(), family) != rules.families.end();
}

// Refuses the families `rules` leaves out in socket and socketpair. A rule compares one value, so each
// refused family below AF_MAX has its own, and every value from AF_MAX up is refused at once: that also
// covers a family with stray bits above the 32 the kernel reads, which no equality would match.
void refuseOtherFamilies(const Filter& filter, const SocketRules& rules) {
    for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
        check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), call, 1,
                               SCMP_A0(SCMP_CMP_GE, scmp_datum_t(AF_MAX))),
              "filtering socket families");
        for (int family = 0; family < AF_MAX; ++family) {
            if (allowsFamily(rules, family)) continue;
            check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), call, 1,
                                   SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(family))),
                  "filtering socket families");
        }
    }
}

// Refuses the making of Unix sockets that are not connection-oriented, through each of `calls`: such a
// socket sends to any address without connecting. That is every type but stream and sequenced packets, since
// the kernel makes a datagram socket of SOCK_RAW too.
void refuseUnixDatagrams(const Filter& filter, std::initializer_list<int> calls) {
    for (int call : calls) {
        for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
            if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
            check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), call, 2,
                                   SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(AF_UNIX)),
                                   SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type)),
                  "filtering datagram sockets");
        }
    }
}

// Refuses connect and Unix datagram sockets: what is left reaches no socket it was not handed.
void refuseConnections(const Filter& filter) {
    check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(connect), 0), "filtering connect");
    refuseUnixDatagrams(filter, {SCMP_SYS(socket), SCMP_SYS(socketpair)});
}

// Refuses Unix sockets but connected pairs of them: the other families still connect, and no Unix socket
// is left that could connect or send to an address.
void refuseLocalConnections(const Filter& filter) {
    check(seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(AF_UNIX))),
          "filtering Unix sockets");
    refuseUnixDatagrams(filter, {SCMP_SYS(socketpair)});
}

}  // namespace

FilterOutcome filterSockets(const SocketRules& rules) {
    // Without seccomp the kernel reports EINVAL for a mode it doesn't know.
    if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) return FilterOutcome::unsupported;
    Filter filter;
    refuseOtherFamilies(filter, rules);
    if (!rules.connects) {
        refuseConnections(filter);
    } else if (!rules.localConnects && allowsFamily(rules, AF_UNIX)) {  // else refused with the family
        refuseLocalConnections(filter);
    }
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
