/*
 * Reads the CPU time, nice value and scheduling policy of this process's threads from /proc and
 * reports what was used between two such readings. A caller takes one census before the work and
 * one after it, then asks the later one with the earlier as argument. Both reports rest on
 * ticksSince() and keep the thread that took the later census apart, so that watching does not
 * count as work.
 */
#include "ThreadCensus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

namespace nimbret::bench {

namespace {

const char* policyName(int policy) {
    switch (policy) {
        case SCHED_OTHER:
            return "SCHED_OTHER";
        case SCHED_BATCH:
            return "SCHED_BATCH";
        case SCHED_IDLE:
            return "SCHED_IDLE";
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        default:
            return "another policy";
    }
}

// The tick rate comes from the system: at 100 per second, 250 ticks are 2.5 s.
double seconds(std::uint64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ThreadCensus ThreadCensus::take() {
    ThreadCensus census;
    // The same number names the thread's folder under task, so it can be compared with the keys of
    // threads_.
    census.caller_ = static_cast<int>(::gettid());
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/task", error), end; !error && entry != end;
         entry.increment(error)) {
        std::ifstream file(entry->path() / "stat");
        std::string line;
        // A thread may end after it was listed; its file then gives no line and it is left out.
        if (!std::getline(file, line)) continue;
        // The command name in parentheses may hold spaces and parentheses itself: the fields start after the
        // last ')', with the state (field 3 of proc(5)).
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) values.push_back(value);
        // Fields 14 and 15 (utime, stime), 19 (nice) and 41 (policy), counted from the state's 3.
        if (values.size() < 39) continue;
        Thread thread;
        // values[0] is field 3, so field n is at n - 3: 14 at 11, 41 at 38.
        thread.ticks = std::stoull(values[11]) + std::stoull(values[12]);
        thread.nice = std::stoi(values[16]);
        thread.policy = std::stoi(values[38]);
        census.threads_[std::stoi(entry->path().filename().string())] = thread;
    }
    return census;
}

std::uint64_t ThreadCensus::ticksSince(const ThreadCensus& earlier, int id) const {
    const auto now = threads_.find(id);
    if (now == threads_.end()) return 0;
    const auto before = earlier.threads_.find(id);
    // A thread the earlier census lacks counts in full. The minimum keeps the unsigned difference
    // from wrapping if a reused id has fewer ticks now: 50 before and 20 now give 0.
    return now->second.ticks -
           (before == earlier.threads_.end() ? 0 : std::min(before->second.ticks, now->second.ticks));
}

std::string ThreadCensus::describeSince(const ThreadCensus& earlier) const {
    struct Group {
        int threads = 0;
        int computed = 0;
        std::uint64_t ticks = 0;
    };
    std::map<std::tuple<int, int>, Group> groups;  // by nice value and policy
    for (const auto& [id, thread] : threads_) {
        if (id == caller_) continue;
        const std::uint64_t used = ticksSince(earlier, id);
        Group& group = groups[{thread.nice, thread.policy}];
        ++group.threads;
        // One tick is enough to count, even where the group's time is printed as 0.0.
        if (used > 0) ++group.computed;
        group.ticks += used;
    }
    std::string line;
    for (const auto& [key, group] : groups) {
        char text[160];
        std::snprintf(text, sizeof text, "nice %d %s: %d threads, %d used the CPU, %.1f CPU s; ",
                      std::get<0>(key), policyName(std::get<1>(key)), group.threads, group.computed,
                      seconds(group.ticks));
        line += text;
    }
    char text[80];
    std::snprintf(text, sizeof text, "the watching thread %.1f CPU s", seconds(ticksSince(earlier, caller_)));
    return line + text;
}

// Higher nice values mean lower priority: a leastNice of 10 takes in threads at 10 and 19 but not
// at 0.
double ThreadCensus::cpuSecondsSince(const ThreadCensus& earlier, int leastNice) const {
    std::uint64_t ticks = 0;
    for (const auto& [id, thread] : threads_)
        if (id != caller_ && thread.nice >= leastNice) ticks += ticksSince(earlier, id);
    return seconds(ticks);
}

}  // namespace nimbret::bench
