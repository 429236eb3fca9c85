#pragma once

#include <string>
#include <vector>

namespace nimbret::bench {

// The load averages over one and five minutes, as /proc/loadavg gives them: other work on the machine shows
// in every figure, so a benchmark prints them beside its tables.
std::string loadAverage();

// The thread counts a pass is measured at: 1, 4 and every CPU the process may use (its affinity mask), the
// counts above that left out and none twice.
std::vector<int> measuredThreadCounts();

// Runs this program again (/proc/self/exe, as `argv0` with `arguments`) once per count of `threads`, one
// after another, each with NIMBRET_THREADS set to its count, since a process decides its thread budget once.
// Waits for each; a run that fails or can't start is reported on standard error under `name`. True when
// every run exited with status 0.
bool runPerThreadCount(const std::string& name, const char* argv0, const std::vector<int>& threads,
                       const std::vector<std::string>& arguments);

}  // namespace nimbret::bench
