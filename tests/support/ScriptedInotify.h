#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files/Inotify.h"
#include "platform/files/InotifyRecords.h"

namespace nimbret::testsupport {

// The bytes of `records` as the kernel lays them out: each name NUL-padded to a multiple of 4 bytes (at
// least one NUL when there is a name).
inline std::vector<std::byte> inotifyBytes(const std::vector<files::InotifyRecord>& records) {
    std::vector<std::byte> out;
    auto append = [&out](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::byte*>(data);
        out.insert(out.end(), bytes, bytes + size);
    };
    for (const auto& record : records) {
        const std::uint32_t length =
            record.name.empty() ? 0 : static_cast<std::uint32_t>((record.name.size() + 4) / 4 * 4);
        const std::int32_t watch = record.watch;
        append(&watch, 4);
        append(&record.mask, 4);
        append(&record.cookie, 4);
        append(&length, 4);
        append(record.name.data(), record.name.size());
        out.insert(out.end(), length - record.name.size(), std::byte{0});
    }
    return out;
}

// Stands in for the kernel's inotify: watches are numbered from 1 by path (the same path gets its watch
// again), chosen paths are refused with an error number, and what the stream reads is what `emit` wrote
// into a pipe. Safe for concurrent use.
class ScriptedInotify final : public files::Inotify {
  public:
    ~ScriptedInotify() override {
        if (writeEnd_ >= 0) ::close(writeEnd_);
    }

    // Makes open() fail (as at the limit of instances).
    void failOpen() {
        std::lock_guard lock(mutex_);
        failsOpen_ = true;
    }
    // Makes addWatch(path) fail with `error`.
    void refuse(const std::string& path, int error) {
        std::lock_guard lock(mutex_);
        refused_[path] = error;
    }

    // The watch of `path`, or -1.
    int watchOf(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = byPath_.find(path);
        return found == byPath_.end() ? -1 : found->second;
    }
    // The paths watched and not removed, in path order.
    std::vector<std::string> watchedPaths() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& [path, watch] : byPath_) paths.push_back(path);
        return paths;
    }
    // Whether the instance is open (opened and not closed).
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return writeEnd_ >= 0;
    }

    // Whether the stream has read everything emitted so far.
    bool drained() const {
        std::lock_guard lock(mutex_);
        int waiting = 0;
        return readEnd_ < 0 || (::ioctl(readEnd_, FIONREAD, &waiting) == 0 && waiting == 0);
    }

    // Queues `records` for the stream to read.
    void emit(const std::vector<files::InotifyRecord>& records) {
        std::lock_guard lock(mutex_);
        if (writeEnd_ < 0) throw std::logic_error("no open instance to emit to");
        auto bytes = inotifyBytes(records);
        if (::write(writeEnd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot write the scripted records");
        }
    }

    int open() override {
        std::lock_guard lock(mutex_);
        if (failsOpen_) return -EMFILE;
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -errno;
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
        return ends[0];
    }
    int addWatch(int, const std::string& path, std::uint32_t) override {
        std::lock_guard lock(mutex_);
        if (auto refusal = refused_.find(path); refusal != refused_.end()) return -refusal->second;
        auto [entry, added] = byPath_.emplace(path, next_);
        if (added) ++next_;
        return entry->second;
    }
    void removeWatch(int, int watch) override {
        std::lock_guard lock(mutex_);
        std::erase_if(byPath_, [watch](const auto& entry) { return entry.second == watch; });
    }
    ssize_t read(int descriptor, void* buffer, std::size_t size) override {
        ssize_t count = ::read(descriptor, buffer, size);
        return count < 0 ? -errno : count;
    }
    void close(int descriptor) override {
        std::lock_guard lock(mutex_);
        ::close(descriptor);
        ::close(writeEnd_);
        readEnd_ = writeEnd_ = -1;
    }

  private:
    mutable std::mutex mutex_;
    bool failsOpen_ = false;
    std::map<std::string, int> refused_;
    std::map<std::string, int> byPath_;
    int next_ = 1;
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

}  // namespace nimbret::testsupport
