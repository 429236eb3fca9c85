#pragma once

// How many threads of other processes want a CPU at this moment, running or waiting for one: the kernel's
// count of the machine's runnable threads, the first number of the fourth field of /proc/loadavg
// ("0.52 0.58 0.59 3/412 12345": 3), less this process's own runnable threads (state "R" in
// /proc/self/task/<thread>/stat), the calling thread among them.
//
//     const int free = cpus - otherRunnableThreads().value_or(0);

#include <optional>
#include <string_view>

namespace nimbret {

// The count now; nothing when either file can't be read.
std::optional<int> otherRunnableThreads();

// The machine's runnable threads in a text of /proc/loadavg's form; nothing when it holds no count.
std::optional<int> runnableThreadsIn(std::string_view loadAverage);

// Whether a text of /proc/<process>/task/<thread>/stat's form says the thread is runnable: the state after
// the command name in brackets (which may hold spaces and brackets itself) is "R".
bool isRunnableIn(std::string_view stat);

}  // namespace nimbret
