#pragma once

// The system's log: one subsystem (the bundle prefix + ".nimbret"), named categories, levels, and arguments
// marked public or private. Private arguments are written as "<private>" unless the environment variable
// NIMBRET_LOG_PRIVATE is "1". Lines go to the process's sink: standard error by default, the file named by
// NIMBRET_LOG_FILE when set, or a sink that a test installs.
//
//     Logger log("indexer");
//     log.error("Couldn't index a {} item: {}", Public(kind), Private(error.what()));

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbret::log {

enum class Level { debug, info, defaultLevel, error, fault };

std::string_view levelName(Level level);

struct Record {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;  // with private arguments already redacted as configured
};

// Receives finished records. Implementations must be safe for concurrent use.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Keeps every record in memory, for tests.
class MemorySink : public Sink {
  public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;  // guarded by mutex_
};

// Installs `sink` for the whole process and returns the previous one. Passing nullptr restores the default.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
// Flushes the current sink (before the process exits).
void flush();

// The subsystem every logger of this build writes under.
std::string subsystem();

// Whether private arguments are written in the clear (NIMBRET_LOG_PRIVATE=1), read once.
bool privateArgumentsShown();

template <class T>
struct PublicArgument {
    const T& value;
};
template <class T>
struct PrivateArgument {
    const T& value;
};
template <class T>
PublicArgument<T> Public(const T& value) {
    return {value};
}
template <class T>
PrivateArgument<T> Private(const T& value) {
    return {value};
}

namespace detail {
template <class T>
std::string text(const PublicArgument<T>& argument) {
    std::ostringstream out;
    out << argument.value;
    return out.str();
}
template <class T>
std::string text(const PrivateArgument<T>& argument) {
    if (!privateArgumentsShown()) return "<private>";
    std::ostringstream out;
    out << argument.value;
    return out.str();
}
// Replaces each "{}" of `format` with the next argument text, in order.
std::string format(std::string_view format, const std::vector<std::string>& arguments);
}  // namespace detail

// A category of the subsystem's log. Cheap to copy; safe for concurrent use.
class Logger {
  public:
    explicit Logger(std::string category) : category_(std::move(category)) {}

    template <class... Args>
    void log(Level level, std::string_view format, const Args&... arguments) const {
        write(level, detail::format(format, {detail::text(arguments)...}));
    }
    template <class... Args>
    void info(std::string_view format, const Args&... arguments) const {
        log(Level::info, format, arguments...);
    }
    template <class... Args>
    void notice(std::string_view format, const Args&... arguments) const {
        log(Level::defaultLevel, format, arguments...);
    }
    template <class... Args>
    void error(std::string_view format, const Args&... arguments) const {
        log(Level::error, format, arguments...);
    }

    const std::string& category() const { return category_; }

  private:
    void write(Level level, std::string message) const;
    std::string category_;
};

}  // namespace nimbret::log
