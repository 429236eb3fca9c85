/*
 * Forks children that spin on arithmetic and publish their progress through shared memory, which
 * the parent sums without stopping them. The constructor maps and zeroes the counters before the
 * first fork; each child then writes its own counter alone. Scheduling figures come from the
 * kernel instead, and stop() ends the children before it unmaps the counters.
 */
#include "BusyProcesses.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

namespace nimbret::bench {

namespace {

// The child's whole life: only async-signal-safe calls after fork, then arithmetic until it is killed,
// counted into `steps`.
[[noreturn]] void spin(pid_t parent, std::atomic<std::uint64_t>& steps) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal; the changed parent ID reveals
    // it, and the child leaves.
    if (::getppid() != parent) ::_exit(0);
    // Volatile keeps the compiler from dropping arithmetic whose result nobody reads.
    volatile std::uint64_t value = 1;
    for (std::uint64_t done = 0;;) {
        for (std::uint64_t i = 0; i < BusyProcesses::kStepsPerCount; ++i)
            value = value * 6364136223846793005u + 1442695040888963407u;
        done += BusyProcesses::kStepsPerCount;
        steps.store(done, std::memory_order_relaxed);
    }
}

}  // namespace

BusyProcesses::BusyProcesses(int count) : count_(count) {
    // MAP_SHARED lets the parent see the children's stores; private pages would leave its sums at
    // 0. A count of 0 makes mmap fail, and so throws.
    void* shared = ::mmap(nullptr, sizeof(Counter) * static_cast<std::size_t>(count), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("cannot map the busy processes' counts");
    counters_ = static_cast<Counter*>(shared);
    for (int i = 0; i < count; ++i) new (&counters_[i]) Counter{0};
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child < 0) {
            // The destructor does not run when a constructor throws, so the children already
            // started are ended here.
            stop();
            throw std::runtime_error("cannot start a busy process");
        }
        if (child == 0) spin(parent, counters_[i].steps);
        children_.push_back(child);
    }
}

BusyProcesses::~BusyProcesses() {
    stop();
}

std::uint64_t BusyProcesses::steps() const {
    std::uint64_t total = 0;
    for (int i = 0; i < count_; ++i) total += counters_[i].steps.load(std::memory_order_relaxed);
    return total;
}

BusyProcesses::Schedule BusyProcesses::schedule() const {
    Schedule total;
    for (const pid_t child : children_) {
        std::ifstream file("/proc/" + std::to_string(child) + "/schedstat");
        std::uint64_t run = 0, wait = 0, timeslices = 0;
        // A child whose file cannot be read adds nothing. Times are in nanoseconds: 2500000000
        // adds 2.5 s.
        if (!(file >> run >> wait >> timeslices)) continue;
        total.runSeconds += static_cast<double>(run) / 1e9;
        total.waitSeconds += static_cast<double>(wait) / 1e9;
        total.timeslices += timeslices;
    }
    return total;
}

void BusyProcesses::stop() {
    // All are killed before the first wait, so none keeps computing while another is reaped.
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
    ::munmap(counters_, sizeof(Counter) * static_cast<std::size_t>(count_));
    counters_ = nullptr;
}

}  // namespace nimbret::bench
