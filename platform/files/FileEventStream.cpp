#include "platform/files/FileEventStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "platform/files/DirectoryListing.h"
#include "platform/files/FileError.h"
#include "platform/files/InotifyRecords.h"
#include "platform/files/WatchTable.h"

namespace nimbret::files {

namespace {

// What every watched folder reports. IN_EXCL_UNLINK leaves out events of files deleted while still open.
constexpr std::uint32_t folderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                       IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                       IN_ONLYDIR | IN_EXCL_UNLINK;
// A root may be reached through a symbolic link; nothing below it is.
constexpr std::uint32_t rootMask = folderEvents;
constexpr std::uint32_t childMask = folderEvents | IN_DONT_FOLLOW;

std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

// The pending events and their delivery on the queue. Shared with the deliveries queued on it, which find
// it stopped once the stream has ended.
struct FileEventStream::Delivery : std::enable_shared_from_this<Delivery> {
    Delivery(SerialQueue& queue, ContinuousClock::duration latency, Callback callback)
        : queue(queue), latency(latency), callback(std::move(callback)) {}

    SerialQueue& queue;
    const ContinuousClock::duration latency;
    std::mutex mutex;
    std::vector<FileEvent> pending;                        // guarded by mutex
    bool queued = false;                                   // guarded by mutex: a delivery is queued or timed
    std::optional<ContinuousClock::time_point> delivered;  // guarded by mutex: when the last delivery ran
    std::optional<ContinuousClock::time_point> lastEvent;  // guarded by mutex: when events last came
    bool stopped = false;                                  // guarded by mutex
    Callback callback;                                     // guarded by mutex; dropped when stopped

    void post(std::vector<FileEvent> events) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        for (auto& event : events) {
            if (!pending.empty() && pending.back().path == event.path) {
                pending.back().flags |= event.flags;
            } else {
                pending.push_back(std::move(event));
            }
        }
        const auto now = queue.clock().now();
        const bool quiet = !lastEvent || now - *lastEvent >= latency;
        lastEvent = now;
        if (queued) return;
        queued = true;
        std::weak_ptr<Delivery> self = weak_from_this();
        if (quiet || !delivered || now - *delivered >= latency) {
            queue.async([self] { deliver(self); });
        } else {
            queue.asyncAfter(*delivered + latency - now, [self] { deliver(self); });
        }
    }

    static void deliver(const std::weak_ptr<Delivery>& weak) {
        auto self = weak.lock();
        if (!self) return;
        std::vector<FileEvent> events;
        Callback receiver;
        {
            std::lock_guard lock(self->mutex);
            if (self->stopped) return;
            events.swap(self->pending);
            self->queued = false;
            self->delivered = self->queue.clock().now();
            receiver = self->callback;
        }
        if (!events.empty()) receiver(std::move(events));
    }

    void stop() {
        Callback dropped;
        std::lock_guard lock(mutex);
        stopped = true;
        pending.clear();
        dropped.swap(callback);
    }
};

// The inotify instance, the table of watched folders and the translation of records into events. After
// start() only the reading thread touches it.
class FileEventStream::Reader {
  public:
    Reader(std::vector<std::string> roots, FolderTest watches, Inotify& inotify,
           std::atomic<std::size_t>& count)
        : roots_(std::move(roots)), watches_(std::move(watches)), inotify_(inotify), count_(count) {}

    ~Reader() {
        if (descriptor_ >= 0) inotify_.close(descriptor_);
    }

    bool open() {
        descriptor_ = inotify_.open();
        return descriptor_ >= 0;
    }

    // Watches every accepted root's tree; returns the must-scan events of the folders that could not be.
    std::vector<FileEvent> watchRoots() {
        std::vector<FileEvent> events;
        for (const auto& root : roots_) {
            if (!watches_(root)) continue;
            watchTree(root, true, events);
        }
        count_ = table_.size();
        return events;
    }

    // Reads until `wake` is signalled (or the descriptor fails), posting each round's events.
    void run(int wake, Delivery& delivery) {
        alignas(inotify_event) std::array<std::byte, 64 * 1024> buffer;
        for (;;) {
            pollfd descriptors[2] = {{descriptor_, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (descriptors[1].revents != 0) return;
            std::vector<FileEvent> events;
            bool failed = false;
            for (;;) {
                ssize_t count = inotify_.read(descriptor_, buffer.data(), buffer.size());
                if (count == -EINTR) continue;
                if (count == -EAGAIN) break;
                if (count <= 0) {
                    failed = true;
                    break;
                }
                for (const auto& record :
                     parseInotifyRecords(std::span(buffer.data(), static_cast<std::size_t>(count)))) {
                    translate(record, events);
                }
            }
            // Both halves of a rename are queued by one system call, so a half still unpaired once
            // everything queued is read moved out of the watched trees.
            resolveMove();
            count_ = table_.size();
            if (!events.empty()) delivery.post(std::move(events));
            if (failed) return;
        }
    }

  private:
    struct Move {
        std::uint32_t cookie;
        std::string from;
    };

    void watchTree(const std::string& top, bool isRoot, std::vector<FileEvent>& events) {
        std::vector<std::pair<std::string, bool>> stack{{top, isRoot}};
        while (!stack.empty()) {
            auto [folder, root] = std::move(stack.back());
            stack.pop_back();
            int watch = inotify_.addWatch(descriptor_, folder, root ? rootMask : childMask);
            if (watch < 0) {
                // A folder that vanished or is no folder (any more) has nothing to watch.
                if (watch == -ENOSPC || watch == -EACCES) {
                    events.push_back({folder, FileEventFlag::mustScanSubDirs});
                }
                continue;
            }
            if (root) rootWatches_.emplace(watch, folder);
            // The same folder through another path (overlapping roots, a bind mount) is watched once.
            if (!table_.insert(watch, folder)) continue;
            std::optional<DirectoryListing> listing;
            try {
                listing.emplace(folder, false);
            } catch (const FileError& error) {
                if (!error.isNoSuchFile()) events.push_back({folder, FileEventFlag::mustScanSubDirs});
                continue;
            }
            for (const auto& entry : listing->entries()) {
                auto type = entry.listedType;
                if (!type) {
                    try {
                        type = listing->resourceValues(entry).type;
                    } catch (const FileError&) {
                        continue;
                    }
                }
                if (type != FileType::directory) continue;
                std::string child = joined(folder, entry.name);
                if (watches_(child)) stack.emplace_back(std::move(child), false);
            }
        }
    }

    void unwatchTree(const std::string& folder) {
        for (int watch : table_.eraseTree(folder)) inotify_.removeWatch(descriptor_, watch);
    }

    // The folder at `path` came into a watched folder (created or moved in).
    void arrived(const std::string& path, std::vector<FileEvent>& events) {
        if (watches_(path)) watchTree(path, false, events);
    }

    // A folder moved from `from` to `to`, both in watched folders.
    void moved(const std::string& from, const std::string& to, std::vector<FileEvent>& events) {
        if (!table_.contains(from)) {
            arrived(to, events);
        } else if (watches_(to)) {
            table_.moveTree(from, to);
        } else {
            unwatchTree(from);
        }
    }

    void resolveMove() {
        if (pendingMove_) unwatchTree(pendingMove_->from);
        pendingMove_.reset();
    }

    // After lost events the table may be stale: watch the trees as the disk has them now and end the
    // watches of folders no longer in them.
    void rewatch(std::vector<FileEvent>& events) {
        WatchTable previous = std::move(table_);
        table_ = WatchTable();
        rootWatches_.clear();
        for (const auto& root : roots_) {
            if (watches_(root)) watchTree(root, true, events);
        }
        for (int watch : previous.watches()) {
            if (table_.path(watch) == nullptr) inotify_.removeWatch(descriptor_, watch);
        }
    }

    void translate(const InotifyRecord& record, std::vector<FileEvent>& events) {
        if (pendingMove_ && !((record.mask & IN_MOVED_TO) && record.cookie == pendingMove_->cookie)) {
            resolveMove();
        }
        if (record.mask & IN_Q_OVERFLOW) {
            for (const auto& root : roots_) events.push_back({root, FileEventFlag::kernelDropped});
            rewatch(events);
            return;
        }
        if (record.mask & IN_IGNORED) {
            table_.erase(record.watch);
            rootWatches_.erase(record.watch);
            return;
        }
        const std::string* found = table_.path(record.watch);
        if (found == nullptr) return;
        const std::string folder = *found;
        const std::string path = record.name.empty() ? folder : joined(folder, record.name);
        // An event of the watched folder itself (no name) concerns a folder.
        const bool isFolder = (record.mask & IN_ISDIR) || record.name.empty();
        const std::uint32_t item = isFolder ? FileEventFlag::itemIsDir : FileEventFlag::itemIsFile;

        if (record.mask & IN_CREATE) {
            events.push_back({path, item | FileEventFlag::itemCreated});
            if (isFolder) arrived(path, events);
        }
        if (record.mask & IN_DELETE) events.push_back({path, item | FileEventFlag::itemRemoved});
        if (record.mask & IN_MOVED_FROM) {
            events.push_back({path, item | FileEventFlag::itemRenamed});
            if (isFolder) pendingMove_ = Move{record.cookie, path};
        }
        if (record.mask & IN_MOVED_TO) {
            events.push_back({path, item | FileEventFlag::itemRenamed});
            if (isFolder) {
                if (pendingMove_) {
                    auto from = std::move(pendingMove_->from);
                    pendingMove_.reset();
                    moved(from, path, events);
                } else {
                    arrived(path, events);
                }
            }
        }
        if (record.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            events.push_back({path, item | FileEventFlag::itemModified});
        }
        if (record.mask & IN_ATTRIB) events.push_back({path, item | FileEventFlag::itemInodeMetaMod});
        if (record.mask & IN_UNMOUNT) events.push_back({path, FileEventFlag::unmount});
        if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            auto root = rootWatches_.find(record.watch);
            if (root == rootWatches_.end()) return;
            events.push_back({root->second, FileEventFlag::rootChanged});
            // A root moved away leaves its path: its tree is not watched any more. One that moved inside
            // another root's tree was renamed there and stays watched under its new path.
            if ((record.mask & IN_MOVE_SELF) && folder == root->second) unwatchTree(root->second);
            rootWatches_.erase(root);
        }
    }

    const std::vector<std::string> roots_;
    const FolderTest watches_;
    Inotify& inotify_;
    std::atomic<std::size_t>& count_;
    int descriptor_ = -1;
    WatchTable table_;
    std::unordered_map<int, std::string> rootWatches_;  // watch -> root, for the roots' own events
    std::optional<Move> pendingMove_;                   // a folder's IN_MOVED_FROM awaiting its IN_MOVED_TO
};

FileEventStream::FileEventStream(std::vector<std::string> roots, FolderTest watches, SerialQueue& queue,
                                 Callback callback, Options options)
    : reader_(std::make_unique<Reader>(std::move(roots), std::move(watches),
                                       options.inotify ? *options.inotify : systemInotify(), watchCount_)),
      delivery_(std::make_shared<Delivery>(queue, options.latency, std::move(callback))) {}

FileEventStream::~FileEventStream() {
    stop();
}

bool FileEventStream::start() {
    if (!reader_->open()) return false;
    wakeDescriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor_ < 0) return false;
    auto events = reader_->watchRoots();
    try {
        thread_ = std::thread([this] { reader_->run(wakeDescriptor_, *delivery_); });
    } catch (const std::system_error&) {
        return false;
    }
    if (!events.empty()) delivery_->post(std::move(events));
    return true;
}

void FileEventStream::stop() {
    delivery_->stop();
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // The descriptor is a fresh eventfd far from its limit, so the write cannot fail.
        [[maybe_unused]] auto written = ::write(wakeDescriptor_, &one, sizeof one);
        thread_.join();
    }
    if (wakeDescriptor_ >= 0) {
        ::close(wakeDescriptor_);
        wakeDescriptor_ = -1;
    }
    reader_.reset();
    watchCount_ = 0;
}

}  // namespace nimbret::files
