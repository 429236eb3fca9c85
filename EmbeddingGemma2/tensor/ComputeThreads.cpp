#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <omp.h>
#include <sched.h>

#include <unistd.h>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include <ATen/Parallel.h>

#include "platform/log/Log.h"

namespace nimbret {

namespace {

// The CPUs of this process's affinity mask; the online CPUs when the mask cannot be read.
int availableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// A decimal integer in 1...kMaximum, nothing else.
std::optional<int> parseCount(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < 1 || value > ComputeThreads::kMaximum)
        return std::nullopt;
    return value;
}

int decideOnce() {
    const char* text = std::getenv("NIMBRET_THREADS");
    if (text && !parseCount(text)) {
        log::Logger("embedding")
            .error("Ignoring NIMBRET_THREADS={}: not a thread count in 1...{}",
                   log::Public(std::string(text)), log::Public(ComputeThreads::kMaximum));
    }
    return ComputeThreads::decide(text ? std::optional<std::string_view>(text) : std::nullopt,
                                  availableCPUs());
}

}  // namespace

int ComputeThreads::decide(std::optional<std::string_view> override, int available) {
    if (override) {
        if (const auto parsed = parseCount(*override)) return *parsed;
    }
    return available < 1 ? 1 : available;
}

int ComputeThreads::count() {
    static const int decided = decideOnce();
    return decided;
}

void ComputeThreads::apply() {
    static std::once_flag process;
    std::call_once(process, [] { at::set_num_threads(count()); });
    thread_local bool applied = false;
    if (!applied) {
        ::omp_set_num_threads(count());
        applied = true;
    }
}

}  // namespace nimbret
