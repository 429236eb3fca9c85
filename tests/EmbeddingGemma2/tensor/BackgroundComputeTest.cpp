// The library computes a product on a team of threads of the calling thread's own, which the kernel
// schedules as that thread: a forward pass of background work computes at the background priority on every
// thread it uses, and one of normal work on none of those.

#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {
namespace {

// The nice value of each thread of this process, by thread id.
std::map<int, int> threadNiceValues() {
    std::map<int, int> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return threads;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const int thread = std::atoi(entry->d_name);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        if (errno == 0) threads[thread] = nice;
    }
    ::closedir(tasks);
    return threads;
}

TEST(BackgroundCompute, EveryThreadOfAProductRunsAtThePriorityOfTheThreadThatStartedIt) {
    const int processNice = ::getpriority(PRIO_PROCESS, 0);
    const int backgroundNice = std::max(processNice, threadSettings(ThreadClass::background)->nice);
    const int previous = at::get_num_threads();
    for (const ThreadClass threadClass :
         {ThreadClass::normal, ThreadClass::background, ThreadClass::normal}) {
        SCOPED_TRACE(testing::Message() << "class " << static_cast<int>(threadClass));
        const auto before = threadNiceValues();
        // A fresh thread, whose team the product starts.
        std::thread([&] {
            enterThreadClass(threadClass);
            at::set_num_threads(4);  // as ComputeThreads::apply sets the count
            c10::InferenceMode inference;
            const auto a = at::rand({256, 512}).to(at::kBFloat16);
            const auto b = at::rand({512, 512}).to(at::kBFloat16);
            (void)at::matmul(a, b).sum().item<float>();
            at::set_num_threads(previous);
            // The team outlives the product, idle, until its thread ends: read it now.
            std::size_t started = 0;
            for (const auto& [thread, nice] : threadNiceValues()) {
                if (before.contains(thread)) continue;
                ++started;
                EXPECT_EQ(nice, threadClass == ThreadClass::background ? backgroundNice : processNice)
                    << "thread " << thread;
            }
            EXPECT_GE(started, 4u);  // this thread and its team of three
        }).join();
    }
}

}  // namespace
}  // namespace nimbret
