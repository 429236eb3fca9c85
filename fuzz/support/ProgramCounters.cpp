// Coverage for harnesses built by g++. Its -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc on
// every edge; libFuzzer now refuses that call (its own definition is weakened in the copy these harnesses
// link), but it reads counters placed in the section "__libfuzzer_extra_counters" as coverage. Each call
// counts the pair of the previous and the current program counter, hashed into the table. g++ also traces
// floating-point comparisons, which libFuzzer neither uses nor defines. This file itself is built without
// the instrumentation.

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = 1 << 16;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t counters[kCounters];
std::uintptr_t previous = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t location = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15u >> 48;
    ++counters[(location ^ previous) % kCounters];
    previous = location >> 1;
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
