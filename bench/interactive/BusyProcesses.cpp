#include "BusyProcesses.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace nimbret::bench {

namespace {

// The child's whole life: only async-signal-safe calls after fork, then arithmetic until it is killed.
[[noreturn]] void spin(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    volatile std::uint64_t value = 1;
    for (;;) value = value * 6364136223846793005u + 1442695040888963407u;
}

}  // namespace

BusyProcesses::BusyProcesses(int count) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child < 0) {
            stop();
            throw std::runtime_error("cannot start a busy process");
        }
        if (child == 0) spin(parent);
        children_.push_back(child);
    }
}

BusyProcesses::~BusyProcesses() {
    stop();
}

void BusyProcesses::stop() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
}

}  // namespace nimbret::bench
