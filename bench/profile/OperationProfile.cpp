#include "OperationProfile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ATen/record_function.h>

namespace nimbret::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
    Clock::time_point start;
    double childSeconds = 0;
};

struct State {
    std::thread::id thread;
    std::vector<Frame> stack;
    std::map<std::string, OperationProfile::Entry> entries;
    at::CallbackHandle handle = 0;
};

State* active = nullptr;  // set and cleared by the profile's owner thread only

std::unique_ptr<at::ObserverContext> onStart(const at::RecordFunction&) {
    if (active && std::this_thread::get_id() == active->thread) active->stack.push_back({Clock::now(), 0});
    return nullptr;
}

void onEnd(const at::RecordFunction& fn, at::ObserverContext*) {
    if (!active || std::this_thread::get_id() != active->thread || active->stack.empty()) return;
    const Frame frame = active->stack.back();
    active->stack.pop_back();
    const double total = std::chrono::duration<double>(Clock::now() - frame.start).count();
    if (!active->stack.empty()) active->stack.back().childSeconds += total;
    auto& entry = active->entries[fn.name()];
    entry.seconds += total - frame.childSeconds;
    entry.calls += 1;
}

}  // namespace

OperationProfile::OperationProfile() {
    if (active) throw std::logic_error("one operation profile at a time");
    active = new State();
    active->thread = std::this_thread::get_id();
    active->handle = at::addGlobalCallback(
        at::RecordFunctionCallback(&onStart, &onEnd).needsInputs(false).scopes({at::RecordScope::FUNCTION}));
}

OperationProfile::~OperationProfile() {
    at::removeCallback(active->handle);
    delete active;
    active = nullptr;
}

std::map<std::string, OperationProfile::Entry> OperationProfile::entries() const {
    return active->entries;
}

void OperationProfile::print(const std::string& title, double wallSeconds, int passes, int top) const {
    std::vector<std::pair<std::string, Entry>> sorted(active->entries.begin(), active->entries.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    double counted = 0;
    for (const auto& [name, entry] : sorted) counted += entry.seconds;
    std::printf("%s: %.1f ms per pass, %.0f%% inside recorded operations\n", title.c_str(),
                wallSeconds * 1e3 / passes, 100 * counted / wallSeconds);
    double rest = 0;
    std::int64_t restCalls = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto& [name, entry] = sorted[i];
        if (static_cast<int>(i) < top) {
            std::printf("  %5.1f%%  %8.2f ms  %6lld calls/pass  %s\n", 100 * entry.seconds / wallSeconds,
                        entry.seconds * 1e3 / passes, static_cast<long long>(entry.calls / passes),
                        name.c_str());
        } else {
            rest += entry.seconds;
            restCalls += entry.calls;
        }
    }
    if (rest > 0)
        std::printf("  %5.1f%%  %8.2f ms  %6lld calls/pass  (%zu other operations)\n",
                    100 * rest / wallSeconds, rest * 1e3 / passes, static_cast<long long>(restCalls / passes),
                    sorted.size() - static_cast<std::size_t>(top));
}

}  // namespace nimbret::bench
