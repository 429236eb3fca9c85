/*
 * Moves the calling thread into the background class: threadSettings picks the numbers, a
 * ThreadScheduling applies them, and a thread-local variable records the class. Once that is
 * recorded, later calls on the thread return at once. The nice value, the policy and the I/O
 * priority are set independently, so a refusal of one is logged and the others are still tried.
 * The record therefore says what was asked for, not what the kernel granted.
 */
#include "platform/concurrency/ThreadScheduling.h"

#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/Log.h"

namespace nimbret {

namespace {

thread_local ThreadClass currentClass = ThreadClass::normal;

// Logs the first failure of each kind; later ones of the same kind are the same story.
void reportOnce(std::atomic<bool>& reported, const char* what, int error) {
    // The exchange lets one of several threads that fail at the same moment log, and turns the
    // others away.
    if (reported.exchange(true)) return;
    log::Logger("concurrency")
        .error("Couldn't set the {} of a background thread: {}", log::Public(std::string(what)),
               log::Public(std::string(std::strerror(error))));
}

class SystemScheduling final : public ThreadScheduling {
  public:
    void apply(const ThreadSettings& settings) const override {
        const pid_t thread = ::gettid();
        // getpriority may return -1 as a real nice value, so only errno, cleared first, tells a
        // failure from a result.
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        if (errno == 0 && nice < settings.nice &&
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), settings.nice) != 0)
            reportOnce(niceFailed_, "nice value", errno);

        // Pid 0 is the calling thread.
        const int policy = ::sched_getscheduler(0);
        // A failed query gives -1, which matches neither policy and so changes nothing.
        if ((policy == SCHED_OTHER || policy == SCHED_BATCH) && policy != settings.policy) {
            const sched_param parameters{};
            if (::sched_setscheduler(0, settings.policy, &parameters) != 0)
                reportOnce(policyFailed_, "scheduling policy", errno);
        }

        const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
        // A negative result is a failed query and leaves the I/O priority alone.
        if (io >= 0 && IOPRIO_PRIO_CLASS(io) != IOPRIO_CLASS_IDLE &&
            ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
                      IOPRIO_PRIO_VALUE(settings.ioClass, settings.ioLevel)) != 0)
            reportOnce(ioFailed_, "I/O priority", errno);
    }

  private:
    mutable std::atomic<bool> niceFailed_{false};
    mutable std::atomic<bool> policyFailed_{false};
    mutable std::atomic<bool> ioFailed_{false};
};

}  // namespace

std::optional<ThreadSettings> threadSettings(ThreadClass threadClass) {
    switch (threadClass) {
        case ThreadClass::normal:
            return std::nullopt;
        case ThreadClass::background:
            // A thread at nice 0 goes to 10, while one at 15 keeps 15.
            return ThreadSettings{SCHED_BATCH, 10, IOPRIO_CLASS_IDLE, 0};
    }
    return std::nullopt;
}

const ThreadScheduling& ThreadScheduling::system() {
    // Never destroyed: a thread that the process-wide executors start while the process exits still
    // enters its class through it.
    static const SystemScheduling* const scheduling = new SystemScheduling();
    return *scheduling;
}

ThreadClass currentThreadClass() {
    return currentClass;
}

void enterThreadClass(ThreadClass threadClass, const ThreadScheduling& scheduling) {
    if (threadClass == ThreadClass::normal || currentClass == ThreadClass::background) return;
    if (const auto settings = threadSettings(threadClass)) scheduling.apply(*settings);
    currentClass = threadClass;
}

}  // namespace nimbret
