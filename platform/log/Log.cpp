/*
 * Turns log records into text lines for a process-wide sink. A Logger's formatted message is
 * joined with the subsystem and its category, then handed to the current sink, which is made from
 * the environment on first use and can be swapped by setSink. One mutex guards the pointer to that
 * sink, but writers copy the shared_ptr and write after releasing it, so a slow write doesn't hold
 * up a swap and a replaced sink lives until its last writer is done. The sinks lock their own
 * output separately.
 */
#include "platform/log/Log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "generated/BuildSettings.h"

namespace nimbret::log {

namespace {

// Writes one line per record to a stdio stream, under a lock so lines never interleave.
class StreamSink : public Sink {
  public:
    StreamSink(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {}
    ~StreamSink() override {
        if (owned_) std::fclose(stream_);
    }
    void write(const Record& record) override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // The stamp is taken before the lock, so lines from several threads may come out slightly
        // out of time order.
        std::lock_guard lock(mutex_);
        // The milliseconds are padded to three digits: 45,600,000 ns prints as ".045".
        std::fprintf(stream_, "%s.%03ld %s[%d] [%s:%s] %s: %s\n", stamp, now.tv_nsec / 1000000, "nimbret",
                     static_cast<int>(getpid()), record.subsystem.c_str(), record.category.c_str(),
                     std::string(levelName(record.level)).c_str(), record.message.c_str());
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        std::fflush(stream_);
    }

  private:
    std::mutex mutex_;
    std::FILE* stream_;
    bool owned_;
};

std::shared_ptr<Sink> defaultSink() {
    if (const char* path = std::getenv("NIMBRET_LOG_FILE"); path != nullptr && path[0] != '\0') {
        // Append mode keeps the lines of earlier runs. A file that can't be opened falls through
        // to standard error.
        if (std::FILE* file = std::fopen(path, "a")) return std::make_shared<StreamSink>(file, true);
    }
    return std::make_shared<StreamSink>(stderr, false);
}

std::mutex sinkMutex;
std::shared_ptr<Sink>& currentSink() {
    static std::shared_ptr<Sink> sink = defaultSink();  // guarded by sinkMutex
    return sink;
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sinkMutex);
    return currentSink();
}

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::defaultLevel:
            return "default";
        case Level::error:
            return "error";
        case Level::fault:
            return "fault";
    }
    return "default";
}

void MemorySink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> MemorySink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> replacement) {
    std::lock_guard lock(sinkMutex);
    auto previous = currentSink();
    // The default is built anew, which reads the environment and opens the file again.
    currentSink() = replacement ? std::move(replacement) : defaultSink();
    return previous;
}

void flush() {
    sink()->flush();
}

std::string subsystem() {
    return std::string(NIMBRET_BUNDLE_PREFIX) + ".nimbret";
}

bool privateArgumentsShown() {
    static const bool shown = [] {
        const char* value = std::getenv("NIMBRET_LOG_PRIVATE");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return shown;
}

namespace detail {

std::string format(std::string_view format, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "{}" with no argument left stays as text and surplus arguments are dropped: "a {} b
        // {}" with only "x" gives "a x b {}". Inserted text isn't scanned again, so braces inside
        // an argument are kept.
        if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next < arguments.size()) {
            out += arguments[next++];
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

}  // namespace detail

void Logger::write(Level level, std::string message) const {
    sink()->write(Record{subsystem(), category_, level, std::move(message)});
}

}  // namespace nimbret::log
