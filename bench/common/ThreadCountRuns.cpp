/*
 * Runs the current program again in child processes, one thread count at a time, and supplies the
 * counts to try and the load figures to print.
 */
#include "common/ThreadCountRuns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/concurrency/ThreadBudget.h"

namespace nimbret::bench {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

std::vector<int> measuredThreadCounts() {
    const int cpus = std::max(1, ThreadBudget::systemSource().allowedCPUs());
    std::vector<int> counts{1};
    // Candidates come in an order where comparing with the last entry is enough: 16 CPUs give 1,
    // 4, 16; 4 give 1, 4; 2 give 1, 2.
    for (const int n : {4, cpus})
        if (n <= cpus && n != counts.back()) counts.push_back(n);
    return counts;
}

bool runPerThreadCount(const std::string& name, const char* argv0, const std::vector<int>& threads,
                       const std::vector<std::string>& arguments) {
    bool succeeded = true;
    for (const int count : threads) {
        // The child writes to the same output, so text still buffered here would otherwise appear
        // after the child's.
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("NIMBRET_THREADS", std::to_string(count).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(argv0)};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv("/proc/self/exe", argv.data());
            // Reached only when execv fails; _Exit then leaves without running the parent's exit
            // handlers in the child.
            std::perror((name + ": run again").c_str());
            std::_Exit(127);
        }
        int status = 0;
        // A failed fork is caught first, since waitpid would take −1 as any child.
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s: the measurement on %d threads failed\n", name.c_str(), count);
            succeeded = false;
        }
    }
    return succeeded;
}

}  // namespace nimbret::bench
