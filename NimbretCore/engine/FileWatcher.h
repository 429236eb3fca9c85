#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NimbretCore/engine/FileChanges.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/SerialQueue.h"
#include "platform/files/FileEventStream.h"
#include "platform/files/Inotify.h"

namespace nimbret {

// Tells the engine which files and folders under the scan roots changed. It runs one file-event stream over
// the roots (watching only the folders that `acceptsDirectory` accepts), sorts each delivery of events into a
// pending FileChanges batch (FileChanges::classify) and hands the batch to its handler `batchDelay` after
// the batch's first change, so a burst of edits makes few handler calls.
//
// Everything happens on the watcher's own serial queue, labelled with the bundle prefix + ".filewatcher":
// classification, merging and the handler calls. A watcher runs from its construction until it is destroyed;
// it is never restarted.
class FileWatcher {
  public:
    // Receives each batch on the watcher's queue; never an empty one. It must return quickly and must not
    // wait for the watcher's queue.
    using Handler = std::function<void(FileChanges changes)>;

    // The time between a batch's first qualifying event and its delivery.
    static constexpr std::chrono::milliseconds batchDelay{500};
    // The file-event stream's latency.
    static constexpr std::chrono::seconds streamLatency{2};

    struct Options {
        // Times the stream's latency and the batch delay; systemClock() when null.
        const Clock* clock = nullptr;
        // The stream's inotify; the kernel's when null.
        files::Inotify* inotify = nullptr;
    };

    // Starts watching `roots` (the file scanner's roots) at once. Does not fail: a stream that cannot be
    // created or started leaves isRunning() false, and the handler is then never called.
    FileWatcher(std::vector<std::string> roots, FileChanges::FolderTest acceptsDirectory, Handler handler,
                Options options);
    FileWatcher(std::vector<std::string> roots, FileChanges::FolderTest acceptsDirectory, Handler handler);

    // Stops the stream on the watcher's queue: through the queue, after a delivery in progress, when called
    // elsewhere; directly when called from the handler. A batch still pending is dropped, and no handler
    // call starts once this returns.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    bool isRunning() const { return isRunning_; }

  private:
    class Callback;

    std::shared_ptr<SerialQueue> queue_;
    // Owns, through its callback, the Callback with the pending batch: the Callback lives as long as the
    // stream, and a scheduled delivery that finds it gone is dropped.
    std::unique_ptr<files::FileEventStream> stream_;
    bool isRunning_ = false;
};

}  // namespace nimbret
