/*
 * Measures self time per operation through a process-wide libtorch callback that feeds one shared
 * state. The constructor sets up that state and registers the callback; from then on the start
 * hook pushes a frame for each operation on the owning thread, and the end hook pops it, charges
 * the parent and adds the remainder to the totals by name. Printing ranks those totals against
 * wall and processor times the caller measured itself, and the destructor ends the recording.
 */
#include "OperationProfile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <time.h>

#include <ATen/record_function.h>

namespace nimbret::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The processor time of the whole process, all threads: the OpenMP workers of an operation run only while
// its caller waits inside it, so the difference across an operation is the work of that operation on every
// core, whatever share of the machine the process gets.
double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One operation still open on the owning thread. The child sums grow as directly nested operations
// end, so they are complete when the frame itself is popped.
struct Frame {
    Clock::time_point start;
    double startCPU = 0;
    double childSeconds = 0;
    double childCPU = 0;
};

struct State {
    std::thread::id thread;
    std::vector<Frame> stack;
    std::map<std::string, OperationProfile::Entry> entries;
    at::CallbackHandle handle = 0;
};

State* active = nullptr;  // set and cleared by the profile's owner thread only

std::unique_ptr<at::ObserverContext> onStart(const at::RecordFunction&) {
    if (active && std::this_thread::get_id() == active->thread)
        active->stack.push_back({Clock::now(), processSeconds(), 0, 0});
    // No per-call context is needed: nesting on one thread is strict, so the stack already pairs
    // each end with its start.
    return nullptr;
}

void onEnd(const at::RecordFunction& fn, at::ObserverContext*) {
    if (!active || std::this_thread::get_id() != active->thread || active->stack.empty()) return;
    const Frame frame = active->stack.back();
    active->stack.pop_back();
    const double total = std::chrono::duration<double>(Clock::now() - frame.start).count();
    const double cpu = processSeconds() - frame.startCPU;
    if (!active->stack.empty()) {
        // The parent is charged the child's full time, grandchildren included. If A takes 10 ms
        // and calls B for 4 ms, A gets 6 ms of self time and B 4 ms, so the sum over names counts
        // nothing twice.
        active->stack.back().childSeconds += total;
        active->stack.back().childCPU += cpu;
    }
    auto& entry = active->entries[fn.name()];
    entry.seconds += total - frame.childSeconds;
    entry.cpuSeconds += cpu - frame.childCPU;
    entry.calls += 1;
}

}  // namespace

OperationProfile::OperationProfile() {
    if (active) throw std::logic_error("one operation profile at a time");
    active = new State();
    // The hooks compare against this id, so it must be set before the callback is registered.
    active->thread = std::this_thread::get_id();
    active->handle = at::addGlobalCallback(
        at::RecordFunctionCallback(&onStart, &onEnd).needsInputs(false).scopes({at::RecordScope::FUNCTION}));
}

OperationProfile::~OperationProfile() {
    // Unregister first, so that no later operation reaches the state being deleted.
    at::removeCallback(active->handle);
    delete active;
    active = nullptr;
}

std::map<std::string, OperationProfile::Entry> OperationProfile::entries() const {
    return active->entries;
}

double OperationProfile::processorSeconds() {
    return processSeconds();
}

void OperationProfile::print(const std::string& title, double wallSeconds, double cpuSeconds, int passes,
                             int top) const {
    std::vector<std::pair<std::string, Entry>> sorted(active->entries.begin(), active->entries.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.cpuSeconds > b.second.cpuSeconds; });
    double counted = 0;
    for (const auto& [name, entry] : sorted) counted += entry.cpuSeconds;
    // Cores busy is processor time over wall time: 8 s of processor time in 2 s of wall time
    // prints 4.0.
    std::printf(
        "%s: %.1f ms per pass, %.1f processor ms per pass (%.1f cores busy), %.0f%% of it inside "
        "recorded operations\n",
        title.c_str(), wallSeconds * 1e3 / passes, cpuSeconds * 1e3 / passes, cpuSeconds / wallSeconds,
        100 * counted / cpuSeconds);
    std::printf("  %-22s %-22s %s\n", "processor time", "wall time", "");
    Entry rest;
    auto line = [&](const Entry& entry, const std::string& name) {
        std::printf("  %5.1f%%  %10.2f ms  %5.1f%%  %8.2f ms  %6lld calls/pass  %s\n",
                    100 * entry.cpuSeconds / cpuSeconds, entry.cpuSeconds * 1e3 / passes,
                    100 * entry.seconds / wallSeconds, entry.seconds * 1e3 / passes,
                    static_cast<long long>(entry.calls / passes), name.c_str());
    };
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto& [name, entry] = sorted[i];
        if (static_cast<int>(i) < top) {
            line(entry, name);
        } else {
            rest.seconds += entry.seconds;
            rest.cpuSeconds += entry.cpuSeconds;
            rest.calls += entry.calls;
        }
    }
    // Every entry has at least one call, so this holds only when there are more names than `top`,
    // and the subtraction below cannot wrap: 20 names with a top of 14 give 6 others.
    if (rest.calls > 0)
        line(rest,
             "(" + std::to_string(sorted.size() - static_cast<std::size_t>(top)) + " other operations)");
}

}  // namespace nimbret::bench
