#pragma once

// The context a job carries on its thread: its cancellation, its priority and its task-local values.
//
// Every thread has a current context (thread_local). Outside any job it is the empty context: never
// cancelled, user-initiated priority (a thread outside any job, such as the main thread or a connection's
// reader, works for someone who waits for it), no values. A job installs its own context for as long as it
// runs, and `spawn` (Job.h) copies the spawning thread's priority and values into the new job, so a value
// bound around a call is seen by every job that call starts, however deep.
//
//     inline const TaskLocal<std::shared_ptr<Trace>> currentTrace;   // static storage duration
//     auto binding = currentTrace.bind(trace);                        // visible here and in spawned jobs
//     ... currentTrace.get() ...                                      // the innermost binding, or nullptr

#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

namespace nimbret {

// How urgent a job is; the numbers are the raw values that logs show. Higher runs first when jobs wait.
enum class JobPriority : std::uint8_t {
    background = 9,
    utility = 17,
    medium = 21,
    userInitiated = 25,
};

namespace detail {
// One binding of a task-local value. Bindings form an immutable list shared by every context that sees them.
struct TaskLocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const TaskLocalBinding> next;
};
}  // namespace detail

struct JobContext {
    // The job's cancellation. A default token never stops.
    std::stop_token stopToken;
    JobPriority priority = JobPriority::userInitiated;
    // Innermost binding first.
    std::shared_ptr<const detail::TaskLocalBinding> locals;

    // The calling thread's current context.
    static const JobContext& current();
};

// Installs `context` as the calling thread's context until the scope ends, then restores the one before.
// Scopes nest and must end in reverse order on the thread that made them.
class JobContextScope {
  public:
    explicit JobContextScope(JobContext context);
    ~JobContextScope();
    JobContextScope(const JobContextScope&) = delete;
    JobContextScope& operator=(const JobContextScope&) = delete;

  private:
    JobContext previous_;
};

// Whether the current job has been asked to stop.
bool isCancelled();

// Throws CancellationError when the current job has been asked to stop.
void checkCancellation();

// A value that travels with jobs instead of threads. Requires static storage duration (its address is its
// key). Safe for concurrent use: each thread reads its own context.
template <class T>
class TaskLocal {
  public:
    explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The value of the innermost binding in the current context, or the default.
    T get() const {
        for (auto* binding = JobContext::current().locals.get(); binding; binding = binding->next.get()) {
            if (binding->key == this) return *static_cast<const T*>(binding->value.get());
        }
        return default_;
    }

    // Binds `value` for the lifetime of the returned object, on the calling thread and in every job spawned
    // meanwhile. Same rules as JobContextScope.
    class Binding {
      public:
        Binding(const TaskLocal& local, T value) : scope_(bound(local, std::move(value))) {}

      private:
        static JobContext bound(const TaskLocal& local, T value) {
            JobContext context = JobContext::current();
            context.locals = std::make_shared<const detail::TaskLocalBinding>(detail::TaskLocalBinding{
                &local, std::make_shared<const T>(std::move(value)), std::move(context.locals)});
            return context;
        }
        JobContextScope scope_;
    };

    [[nodiscard]] Binding bind(T value) const { return Binding(*this, std::move(value)); }

  private:
    T default_;
};

}  // namespace nimbret
