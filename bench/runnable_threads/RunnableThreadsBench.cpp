// The count of other programs' runnable threads as a forward pass reads it, with the process holding 1, 16
// or 64 threads (the others asleep, as the pools are between passes):
// - Machine: where the machine's count alone settles it (`enough` above every count), one read of
//   /proc/loadavg;
// - Exact: where every count matters (`enough` 0): this process's threads from their kept-open files, then
//   the machine's count. A change in the process's threads opens their files anew once, at about three
//   times the cost.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/RunnableThreads.h"

namespace {

// Threads of the process that sleep until it ends the benchmark.
class SleepingThreads {
  public:
    explicit SleepingThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                woken_.wait(lock, [this] { return done_; });
            });
        }
    }
    ~SleepingThreads() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        woken_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;  // guarded by mutex_
    std::vector<std::thread> threads_;
};

void BM_Machine(benchmark::State& state) {
    const SleepingThreads others(static_cast<int>(state.range(0)) - 1);
    for (auto _ : state) benchmark::DoNotOptimize(nimbret::otherRunnableThreads(1 << 20));
}

void BM_Exact(benchmark::State& state) {
    const SleepingThreads others(static_cast<int>(state.range(0)) - 1);
    for (auto _ : state) benchmark::DoNotOptimize(nimbret::otherRunnableThreads(0));
}

BENCHMARK(BM_Machine)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Exact)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
