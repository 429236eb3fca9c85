#include "platform/system/RunnableThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>

namespace nimbret {

namespace {

// The start of a short file of /proc (which the kernel writes at each read), or nothing. Read at every
// forward pass of the network: one read call, without a stream.
std::optional<std::string_view> readStart(const char* path, std::array<char, 256>& text) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    const ssize_t length = ::read(file, text.data(), text.size());
    ::close(file);
    if (length <= 0) return std::nullopt;
    return std::string_view(text.data(), static_cast<std::size_t>(length));
}

// This process's runnable threads, or nothing when its threads can't be listed.
std::optional<int> ownRunnableThreads() {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return std::nullopt;
    int runnable = 0;
    std::array<char, 256> text{};
    while (const dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        // A thread that ended since the listing counts for nothing.
        if (const auto stat = readStart(path.c_str(), text); stat && isRunnableIn(*stat)) ++runnable;
    }
    return runnable;
}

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

bool isRunnableIn(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    return close != std::string_view::npos && stat.substr(close).starts_with(") R");
}

std::optional<int> otherRunnableThreads() {
    // This process's threads first: at the start of a pass, the team of the one before still spins for a
    // moment and then sleeps, so threads counted in the machine's figure and asleep by the time the slower
    // per-thread listing reads them would count as other programs' and shrink the team on an idle machine.
    // Read the other way round, such a thread is at most taken from the other programs' count.
    const std::optional<int> own = ownRunnableThreads();
    if (!own) return std::nullopt;
    std::array<char, 256> text{};
    const auto loadAverage = readStart("/proc/loadavg", text);
    const std::optional<int> machine = loadAverage ? runnableThreadsIn(*loadAverage) : std::nullopt;
    if (!machine) return std::nullopt;
    return *machine > *own ? *machine - *own : 0;
}

}  // namespace nimbret
