#pragma once

#include <sys/types.h>

#include <vector>

namespace nimbret::bench {

// `count` child processes that keep one CPU each busy with arithmetic, at this process's nice level, for
// as long as the value lives: they are killed and reaped when it is destroyed, and the kernel kills them
// should this process die first.
class BusyProcesses {
  public:
    explicit BusyProcesses(int count);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

  private:
    void stop();

    std::vector<pid_t> children_;
};

}  // namespace nimbret::bench
