#pragma once

// How many threads of other processes want a CPU at this moment, running or waiting for one: the kernel's
// count of the machine's runnable threads, the first number of the fourth field of /proc/loadavg
// ("0.52 0.58 0.59 3/412 12345": 3), less this process's own runnable threads (state "R" in
// /proc/self/task/<thread>/stat), the calling thread among them.
//
//     const int free = cpus - otherRunnableThreads(cpus - budget).value_or(0);
//
// The machine's count is one short read. This process's threads are read only when the answer could depend
// on them, each from a file kept open between calls (runnable_threads_bench shows both costs).

#include <optional>
#include <string_view>

namespace nimbret {

// The count now where it is above `enough`; where it is at most `enough`, possibly a larger count that is
// still at most `enough`, for a caller to whom every count up to `enough` means the same. Nothing when the
// files can't be read.
std::optional<int> otherRunnableThreads(int enough);

// This process's runnable threads now, the calling one among them; nothing when they can't be listed.
std::optional<int> ownRunnableThreads();

// The machine's runnable threads in a text of /proc/loadavg's form; nothing when it holds no count.
std::optional<int> runnableThreadsIn(std::string_view loadAverage);

// Whether a text of /proc/<process>/task/<thread>/stat's form says the thread is runnable: the state after
// the command name in brackets (which may hold spaces and brackets itself) is "R".
bool isRunnableIn(std::string_view stat);

}  // namespace nimbret
