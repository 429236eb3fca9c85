#include "platform/system/RunnableThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/UniqueFd.h"

namespace nimbret {

namespace {

using Text = std::array<char, 256>;

// The start of a short file of /proc, which the kernel writes anew at each read from its start; nothing when
// it can't be read (a thread's file once the thread has ended).
std::optional<std::string_view> readStart(int file, Text& text) {
    const ssize_t length = ::pread(file, text.data(), text.size(), 0);
    if (length <= 0) return std::nullopt;
    return std::string_view(text.data(), static_cast<std::size_t>(length));
}

std::optional<int> machineRunnableThreads() {
    const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    Text text{};
    const auto loadAverage = readStart(file, text);
    ::close(file);
    return loadAverage ? runnableThreadsIn(*loadAverage) : std::nullopt;
}

// This process's threads, each by its stat file, kept open from one count to the next: opening a file of
// /proc costs more than the kernel's writing it. The files are listed again when the process's count of
// threads changes (a thread began or ended) and in a forked process, whose threads are others.
class OwnThreads {
  public:
    // The runnable ones, or nothing when they can't be listed.
    std::optional<int> runnable() {
        std::lock_guard lock(mutex_);
        if ((process_ != ::getpid() || threadCount() != files_.size()) && !list()) return std::nullopt;
        if (const Count count = countRunnable(); count.complete) return count.runnable;
        // A thread has ended, and another may have begun in its place. One that ends now counts for nothing.
        if (!list()) return std::nullopt;
        return countRunnable().runnable;
    }

  private:
    struct Count {
        int runnable = 0;
        bool complete = true;  // false when a file read nothing: its thread has ended
    };
    Count countRunnable() const {
        Count count;
        Text text{};
        for (const auto& file : files_) {
            const auto stat = readStart(file.get(), text);
            count.complete = count.complete && stat.has_value();
            if (stat && isRunnableIn(*stat)) ++count.runnable;
        }
        return count;
    }

    // The kernel counts a task folder's links as its threads and two.
    std::size_t threadCount() const {
        struct stat status {};
        if (tasks_.get() < 0 || ::fstat(tasks_.get(), &status) != 0 || status.st_nlink < 2) return 0;
        return static_cast<std::size_t>(status.st_nlink - 2);
    }

    bool list() {
        files_.clear();
        tasks_ = UniqueFd(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        process_ = ::getpid();
        const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
        if (tasks_.get() < 0 || !tasks) return false;
        while (const dirent* entry = ::readdir(tasks.get())) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::string path = std::string(entry->d_name) + "/stat";
            const int file = ::openat(tasks_.get(), path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file >= 0) files_.emplace_back(file);
        }
        return true;
    }

    std::mutex mutex_;
    pid_t process_ = 0;            // guarded by mutex_: the process that listed files_
    UniqueFd tasks_;               // guarded by mutex_: /proc/self/task
    std::vector<UniqueFd> files_;  // guarded by mutex_
};

}  // namespace

std::optional<int> runnableThreadsIn(std::string_view loadAverage) {
    // Three averages, then "<runnable>/<threads>".
    std::size_t start = 0;
    for (int field = 0; field < 3; ++field) {
        start = loadAverage.find(' ', start);
        if (start == std::string_view::npos) return std::nullopt;
        ++start;
    }
    const char* const begin = loadAverage.data() + start;
    const char* const end = loadAverage.data() + loadAverage.size();
    int count = 0;
    const auto [last, error] = std::from_chars(begin, end, count);
    if (error != std::errc() || last == begin || last == end || *last != '/' || count < 0)
        return std::nullopt;
    return count;
}

std::optional<int> ownRunnableThreads() {
    static OwnThreads threads;
    return threads.runnable();
}

bool isRunnableIn(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    return close != std::string_view::npos && stat.substr(close).starts_with(") R");
}

std::optional<int> otherRunnableThreads(int enough) {
    // Every runnable thread but the calling one might be another program's: where even that many are few
    // enough, this process's own needn't be read.
    if (const auto machine = machineRunnableThreads(); machine && *machine - 1 <= enough)
        return std::max(*machine - 1, 0);
    // This process's threads first: at the start of a pass, the team of the one before still spins for a
    // moment and then sleeps, so threads counted in the machine's figure and asleep by the time the slower
    // per-thread reading reaches them would count as other programs' and shrink the team on an idle machine.
    // Read the other way round, such a thread is at most taken from the other programs' count.
    const std::optional<int> ours = ownRunnableThreads();
    if (!ours) return std::nullopt;
    const std::optional<int> machine = machineRunnableThreads();
    if (!machine) return std::nullopt;
    return *machine > *ours ? *machine - *ours : 0;
}

}  // namespace nimbret
