/*
 * Gathers file events into batches and hands each to the handler after a delay. The stream's
 * callback owns the Callback, which classifies a delivery, merges it into the pending batch and
 * schedules one handler call. Merging, delivery and the stream's teardown share one serial queue,
 * so the pending batch needs no lock.
 */
#include "NimbretCore/engine/FileWatcher.h"

#include <utility>

#include "platform/files/Paths.h"

namespace nimbret {

// The batch being gathered and its delivery. Touched only on the watcher's queue.
class FileWatcher::Callback : public std::enable_shared_from_this<Callback> {
  public:
    Callback(Handler handler, FileChanges::FolderTest acceptsDirectory, SerialQueue& queue)
        : handler_(std::move(handler)), acceptsDirectory_(std::move(acceptsDirectory)), queue_(queue) {}

    void receive(const std::vector<files::FileEvent>& events) {
        merge(FileChanges::classify(events, acceptsDirectory_));
    }

  private:
    void merge(const FileChanges& changes) {
        // Events that match nothing must not start the delay, or the handler could receive an
        // empty batch.
        if (changes.isEmpty()) return;
        pending_.merge(changes);
        // The delay is not restarted, so constant edits cannot postpone a delivery: changes at 0
        // and 300 ms go out together at 500 ms.
        if (scheduled_) return;
        scheduled_ = true;
        queue_.asyncAfter(batchDelay, [weak = weak_from_this()] {
            // Held for the handler's call, which may destroy the watcher and with it the stream's reference.
            if (auto self = weak.lock()) self->deliver();
        });
    }

    void deliver() {
        // The batch and the mark are reset before the handler runs, because the handler may
        // destroy the watcher, and a later change must start a batch with its own delivery.
        FileChanges batch = std::exchange(pending_, FileChanges{});
        scheduled_ = false;
        handler_(std::move(batch));
    }

    const Handler handler_;
    const FileChanges::FolderTest acceptsDirectory_;
    SerialQueue& queue_;
    FileChanges pending_;
    bool scheduled_ = false;
};

FileWatcher::FileWatcher(std::vector<std::string> roots, FileChanges::FolderTest acceptsDirectory,
                         Handler handler, Options options)
    : queue_(std::make_shared<SerialQueue>(files::bundleIdentifier(".filewatcher"), JobPriority::utility,
                                           Executor::shared(),
                                           options.clock ? *options.clock : systemClock())) {
    // The Callback keeps a plain reference to the queue, so the destructor lets the stream go
    // before the queue.
    auto callback = std::make_shared<Callback>(std::move(handler), acceptsDirectory, *queue_);
    auto stream = std::make_unique<files::FileEventStream>(
        std::move(roots), [acceptsDirectory](const std::string& folder) { return acceptsDirectory(folder); },
        *queue_, [callback](std::vector<files::FileEvent> events) { callback->receive(events); },
        files::FileEventStream::Options{streamLatency, options.inotify});
    // A stream that does not start is destroyed at the end of this constructor and stream_ stays
    // null, which the destructor checks for.
    if (stream->start()) {
        stream_ = std::move(stream);
        isRunning_ = true;
    }
}

FileWatcher::FileWatcher(std::vector<std::string> roots, FileChanges::FolderTest acceptsDirectory,
                         Handler handler)
    : FileWatcher(std::move(roots), std::move(acceptsDirectory), std::move(handler), Options{}) {}

FileWatcher::~FileWatcher() {
    const bool onQueue = queue_->isCurrent();
    if (stream_) {
        // On the queue, sync would wait for the very job that is running this destructor.
        if (onQueue) {
            stream_.reset();
        } else {
            queue_->sync([this] { stream_.reset(); });
        }
    }
    if (onQueue) {
        // A queue cannot wait for its own work to end: a job elsewhere lets it go once the handler returns.
        Executor::shared().submit(JobPriority::utility, [queue = std::move(queue_)] {});
    }
}

}  // namespace nimbret
