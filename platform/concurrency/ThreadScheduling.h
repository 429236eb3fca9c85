#pragma once

// What the operating system is asked for the threads of each class (ThreadClass.h), and the calling
// thread's class.
//
//     enterThreadClass(ThreadClass::background);   // the calling thread, for the rest of its life
//     currentThreadClass();                        // ThreadClass::background

#include <optional>

#include "platform/concurrency/ThreadClass.h"

namespace nimbret {

// A thread's scheduling on Linux: its policy and nice value, and its I/O priority.
struct ThreadSettings {
    int policy;   // SCHED_OTHER, SCHED_BATCH or SCHED_IDLE
    int nice;     // the least nice value; a thread that is nicer already keeps its own
    int ioClass;  // IOPRIO_CLASS_BE or IOPRIO_CLASS_IDLE
    int ioLevel;  // within the best-effort class, 0 (first) to 7; 0 otherwise

    friend bool operator==(const ThreadSettings&, const ThreadSettings&) = default;
};

// The settings a thread of `threadClass` asks for when it enters it; none for normal threads, which keep
// what the process was started with (a user who started the engine under `nice` keeps that for all of it).
std::optional<ThreadSettings> threadSettings(ThreadClass threadClass);

// Gives the calling thread its settings. An interface, so that tests can see which settings a thread asked
// for without changing any.
class ThreadScheduling {
  public:
    virtual ~ThreadScheduling() = default;

    // Applies `settings` to the calling thread, as far as the system lets it (a failure is logged once per
    // kind and the thread runs on as it was).
    virtual void apply(const ThreadSettings& settings) const = 0;

    // The operating system's: setpriority, sched_setscheduler and ioprio_set on the calling thread. It never
    // lowers a nice value, leaves a thread alone whose policy is neither SCHED_OTHER nor SCHED_BATCH (idle,
    // real-time), and keeps the idle I/O class of a thread that has it.
    static const ThreadScheduling& system();
};

// The calling thread's class: background once it has entered that class, normal before. Threads that the
// libraries start from a background thread (OpenMP's teams) inherit its system settings but not this record.
ThreadClass currentThreadClass();

// Puts the calling thread into `threadClass` for the rest of its life: background applies that class's
// settings through `scheduling` and is recorded for currentThreadClass(); normal does nothing, and a
// background thread stays background.
void enterThreadClass(ThreadClass threadClass,
                      const ThreadScheduling& scheduling = ThreadScheduling::system());

}  // namespace nimbret
