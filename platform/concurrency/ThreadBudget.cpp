/*
 * Settles the thread count once, when a budget is constructed: a usable variable wins, otherwise
 * the allowed CPUs count, with 1 as the floor. Only the resulting number is kept, so the source
 * need not outlive the constructor. The process-wide budget is a function-local static, so later
 * changes to the environment or the affinity mask don't alter it.
 */
#include "platform/concurrency/ThreadBudget.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/log/Log.h"

namespace nimbret {

namespace {

class SystemSource final : public ThreadBudget::Source {
  public:
    std::optional<std::string> variable() const override {
        const char* text = std::getenv("NIMBRET_THREADS");
        if (!text) return std::nullopt;
        return std::string(text);
    }

    int allowedCPUs() const override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n > 0) return n;
        }
        // Reached when the mask can't be read, for example because the kernel's mask is larger
        // than cpu_set_t.
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<int>(online) : 0;
    }
};

// A decimal integer in 1...kMaximum, nothing else.
std::optional<int> parseCount(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Requiring `stop` to reach the end rejects "8x", which parses as 8 with text left over; "+8",
    // " 8" and an empty text fail in from_chars itself, and "0" and "1025" fail the range.
    if (error != std::errc() || stop != end || value < 1 || value > ThreadBudget::kMaximum)
        return std::nullopt;
    return value;
}

int decide(const ThreadBudget::Source& source) {
    if (const auto text = source.variable()) {
        if (const auto parsed = parseCount(*text)) return *parsed;
        log::Logger("concurrency")
            .error("Ignoring NIMBRET_THREADS={}: not a thread count in 1...{}", log::Public(*text),
                   log::Public(ThreadBudget::kMaximum));
    }
    const int allowed = source.allowedCPUs();
    return allowed < 1 ? 1 : allowed;
}

}  // namespace

const ThreadBudget::Source& ThreadBudget::systemSource() {
    static const SystemSource source;
    return source;
}

ThreadBudget::ThreadBudget(const Source& source) : threads_(decide(source)) {}

const ThreadBudget& ThreadBudget::process() {
    static const ThreadBudget budget(systemSource());
    return budget;
}

}  // namespace nimbret
