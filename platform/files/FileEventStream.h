#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/SerialQueue.h"
#include "platform/files/FileEvent.h"
#include "platform/files/Inotify.h"

namespace nimbret::files {

// The file-system events under some folder trees, delivered in batches on a serial queue: the stream of file
// events that the system's file watching offers, built on inotify.
//
// The stream watches each root that `watches` accepts and, below it, every folder that `watches` accepts
// (asked for each folder whose parent is watched; a refused folder's tree is left out). It adds the watches
// of folders that appear (created or moved in) and drops those of folders that go (deleted or moved out), and
// follows renames inside the trees. Symbolic links below a root are never followed.
//
// Events (FileEventFlag): item-is-file or item-is-directory with created (IN_CREATE), removed (IN_DELETE),
// renamed (both paths of IN_MOVED_FROM/IN_MOVED_TO), modified (IN_MODIFY, IN_CLOSE_WRITE) or inode metadata
// changed (IN_ATTRIB, which also covers an owner change); unmount (IN_UNMOUNT); kernel-dropped for every root
// when the kernel's queue overflowed (after which the watches are set up again from the disk);
// root-changed when a root itself is deleted or moved (its tree is then no longer watched); and
// must-scan-subdirectories for a folder whose watch cannot be added (ENOSPC at the watch limit, EACCES) or
// whose entries cannot be listed, whose tree goes unwatched. Consecutive events of one path are merged into
// one with the union of their flags.
//
// Delivery follows the latency: events after a quiet spell (no event for `latency`) are delivered at once, as
// are events that come `latency` or more after the last delivery; others wait until `latency` after the last
// delivery and go together, so a burst of changes makes one delivery per `latency`. Time is the queue's
// clock.
//
// One thread reads the inotify descriptor; it calls nothing of the caller's but `watches`, so `watches` must
// be safe to call from it and must not stop the stream. The callback runs on `queue`, one batch at a time.
class FileEventStream {
  public:
    // Receives one batch, in the order the events happened; never an empty one.
    using Callback = std::function<void(std::vector<FileEvent> events)>;
    // Whether the folder at the given absolute path is watched (with its tree).
    using FolderTest = std::function<bool(const std::string& folder)>;

    struct Options {
        ContinuousClock::duration latency = std::chrono::seconds(2);
        // The kernel's inotify when null.
        Inotify* inotify = nullptr;
    };

    // Watches nothing until start(). `queue` must outlive the stream.
    FileEventStream(std::vector<std::string> roots, FolderTest watches, SerialQueue& queue, Callback callback,
                    Options options);
    // stop().
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // Creates the inotify instance, watches the trees (so that a change made after start() returns is
    // seen) and starts the reading thread. Returns false, delivering nothing ever, when the instance or the
    // thread cannot be created. Call at most once.
    bool start();

    // Ends the stream: the reading thread is joined, the instance closed, and events not yet delivered are
    // dropped; no callback starts afterwards. Called on the queue (or through it, by SerialQueue::sync), it
    // also knows no callback is running. Does nothing the second time. Requires: not called from `watches`.
    void stop();

    // The folders watched now. Safe to call from any thread.
    std::size_t watchCount() const { return watchCount_.load(); }

  private:
    class Reader;
    struct Delivery;

    std::unique_ptr<Reader> reader_;
    std::shared_ptr<Delivery> delivery_;
    std::atomic<std::size_t> watchCount_{0};
    std::thread thread_;
    int wakeDescriptor_ = -1;
};

}  // namespace nimbret::files
