#pragma once

#include <cstdint>

namespace nimbret {

// How the operating system runs a thread, as a desktop's quality-of-service classes say it: `normal` for
// work someone waits for, `background` for work nobody waits for (scans, indexing runs and their forward
// passes), which yields the processors and the disk to every other program.
//
// A thread's class only ever goes down: an unprivileged thread may raise its nice value but not lower it
// again, nor leave SCHED_IDLE, so a thread that once ran background work can't serve a user's request at
// the normal priority afterwards. Work of the two classes therefore runs on separate threads (the executors
// and compute pools of each class), never by switching one thread back and forth; background work that
// someone comes to wait for moves its next steps to normal threads instead (RaisableWork.h).
enum class ThreadClass : std::uint8_t {
    normal,
    background,
};

}  // namespace nimbret
