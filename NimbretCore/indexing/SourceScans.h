#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/indexing/FileScanResult.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/IndexerState.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/indexing/NotesReader.h"
#include "NimbretCore/records/Item.h"
#include "platform/concurrency/Job.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

namespace nimbret {

// The crawler of an indexer: the scans of the file source, the Notes store and the chat database, which
// record what they find as waiting items of the index store and remove what is gone, for the indexing run to
// index. Keeps what the scans learn between scans (the file scan loop and its requests, the file scan issues,
// the note cache, the Messages cursor and handles) behind the mutex of the indexer's state, which it shares
// with the indexing run. The Indexer owns it, calls it and documents each scan.
//
// Every public member is safe to call from any thread. Create it with std::make_shared: its jobs keep it
// alive until they end.
class SourceScans : public std::enable_shared_from_this<SourceScans> {
  public:
    using Lock = IndexerState::Lock;
    // Called by a file walk with the number of files found so far. Safe for concurrent use.
    using WalkProgress = std::function<void(std::int64_t count)>;
    // Walks the file source with a scanner: the given folders, or every root when absent. Safe for concurrent
    // use; may throw (CancellationError when the calling job is cancelled).
    using FileWalk = std::function<FileScanResult(const FileScanner& scanner,
                                                  const std::optional<std::vector<std::string>>& folders,
                                                  const WalkProgress& progress)>;
    // A walk that a host hands in instead of the default one: all the file items a scanner finds.
    using ItemWalk = std::function<std::vector<Item>(const FileScanner& scanner)>;
    // Called under the lock when a Messages scan has queued message items again and raised the messages
    // revision.
    using Requeued = std::function<void(Lock& lock)>;

    // The walk used when none is handed in: FileScanner::scan over `folders`, collecting the items (checking
    // for cancellation before each) and reporting the count after every 500th, with the issues the scan
    // returned.
    static FileScanResult defaultFileWalk(const FileScanner& scanner,
                                          const std::optional<std::vector<std::string>>& folders,
                                          const WalkProgress& progress);

    // The folders of a folder pass over `folders`: in ascending order, each one that is not, or does not lie
    // under, one kept before it.
    static std::vector<std::string> outermostFolders(const std::set<std::string>& folders);

    // The scans of `state`'s sources. Without `fileWalk` the file scans walk with defaultFileWalk; with one,
    // every walk calls it with the scanner alone and takes its items with no issues and no progress.
    SourceScans(std::shared_ptr<IndexerState> state, ItemWalk fileWalk);
    SourceScans(const SourceScans&) = delete;
    SourceScans& operator=(const SourceScans&) = delete;

    // ---- Files ----

    // Indexer::scanFiles.
    std::int64_t scanFiles(std::optional<std::vector<std::string>> folders);
    bool fullScanPending() const;
    std::set<std::string> pendingDirectories() const;
    // Indexer::filesChanged.
    void filesChanged(const std::vector<std::string>& paths);
    std::vector<FileScanIssue> fileScanIssues() const;

    // ---- Notes ----

    // Indexer::scanNotes.
    std::int64_t scanNotes();
    std::optional<NotesReader::Note> cachedNote(const std::string& path) const;
    // The cached note at `path`, valid while the lock is held; null when the last scan read none there.
    const NotesReader::Note* cachedNote(Lock& lock, const std::string& path) const;

    // ---- Messages ----

    // Indexer::scanMessages; `requeued` is called when the scan raises the messages revision.
    std::int64_t scanMessages(bool full, const Requeued& requeued);
    std::optional<std::int64_t> messageCursor() const;
    MessagesReader::Handles messageHandles() const;
    const MessagesReader::Handles& messageHandles(Lock& lock) const;

    // ---- Settings ----

    // What new settings change in the scans, called by Indexer::update with the settings in force: the file
    // scan issues emptied, a full pass asked of a running scan loop.
    void settingsUpdated(Lock& lock);
    // Forgets the Messages cursor, check time and handles, so that the next Messages scan is a complete
    // pass. For Messages switched off.
    void forgetMessages(Lock& lock);

  private:
    // The body of the fileScan_ job: passes while requests are queued.
    std::int64_t runFileScans();
    // One pass over the folders (every root when absent).
    std::int64_t performFileScan(Lock& lock, const std::optional<std::vector<std::string>>& folders);
    void reportWalkProgress(std::int64_t count, const UUID& walk);
    // Takes the issue out of fileScanIssues_ wherever its path stands there, and appends it.
    void publishIssue(Lock& lock, FileScanIssue issue);

    struct MessageScan;
    // Records the entries of one message against the scan's stored items.
    void recordMessage(Lock& lock, MessageScan& scan, const Message& message);
    // The common end of every Messages scan that got past its guards, also on failure.
    void finishMessageScan(Lock& lock, bool ownsPhase);

    const std::shared_ptr<IndexerState> state_;
    const FileWalk fileWalk_;

    // The unreadable folders and files of the file source, as the scans and changed files last met them.
    // Guarded by the state's mutex.
    std::vector<FileScanIssue> fileScanIssues_;

    // The running scan loop; empty when none runs (the loop clears it when it ends). Guarded by
    // the state's mutex.
    Job<std::int64_t> fileScan_;
    bool fullScanPending_ = false;              // guarded: a full pass asked for, not yet started
    std::set<std::string> pendingDirectories_;  // guarded: folder passes asked for, not yet started
    // The walk of the running pass, between its start and the end of its walk. Guarded by the state's mutex.
    std::optional<UUID> activeWalk_;

    // Every note of the last Notes scan that got past its reads, by item path. Guarded by the state's mutex.
    std::unordered_map<std::string, NotesReader::Note> noteCache_;

    // The Messages scan's place, kept until Messages is switched off; all guarded by the state's mutex.
    std::optional<std::int64_t> messageCursor_;  // the highest message row examined by a finished scan
    std::optional<Date> messagesCheckedAt_;      // the start time of the last finished scan
    bool scanningMessages_ = false;
    MessagesReader::Handles messageHandles_;
};

}  // namespace nimbret
