#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/indexing/Extraction.h"
#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/IndexProgress.h"
#include "NimbretCore/indexing/IndexerState.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/indexing/NotesReader.h"
#include "NimbretCore/indexing/PhotoFileVersion.h"
#include "NimbretCore/indexing/SourceScans.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/records/Item.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/concurrency/Job.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// Turns the user's sources into item rows of the index store and keeps them in step: file scans and single
// changed files, with their unreadable folders as issues; the settings in force, and the removal of what new
// settings leave out; the progress that hosts show.
//
// An actor. Its state sits behind one private mutex, which is its isolation: an operation holds it for the
// steps it runs without suspending (its index store reads and writes included, so that no other operation
// sees it half done) and lets go of it at every suspension point: while a file walk runs, while it waits for
// a job, and when it yields between slices of work. After taking it again an operation checks the settings
// revision before it acts on what it learnt while suspended. Every public member is safe to call from any
// thread. Its scans of the sources are its SourceScans, which it owns and calls; the indexing run and the
// indexing of each item are its own. Create it with std::make_shared: its jobs keep what they use alive until
// they end, and releasing it cancels none of them.
class Indexer {
  public:
    // Receives each new progress value, synchronously, while the indexer's lock is held: it must not block
    // and must not call back into the indexer. Safe for concurrent use.
    using ProgressHandler = IndexerState::ProgressHandler;
    // The settings in force with their revision, as one value.
    using Sources = IndexerState::Sources;
    // A walk that a host hands in instead of the default one (SourceScans::defaultFileWalk): all the file
    // items a scanner finds.
    using ItemWalk = SourceScans::ItemWalk;
    // Extracts a photo in place of the extractor (for hosts that read photos their own way).
    using PhotoExtraction = std::function<std::optional<Extraction>(const Item& item)>;

    // The revisions that work spanning suspension points takes for its item when it starts and compares with
    // fresh ones before it writes: a difference means the settings or the message content changed meanwhile.
    struct ContentRevision {
        std::int64_t settings = 0;
        // The messages revision, for an item of the Messages source only.
        std::optional<std::int64_t> messages{};

        bool operator==(const ContentRevision&) const = default;
    };

    // An idle indexer over the shared store, vector index and embedder, with `settings` in force. The chat
    // database is read at `messagesURL`, else at its default place. Without `fileWalk` the indexer walks with
    // SourceScans::defaultFileWalk; with one, every walk calls it with the scanner alone and takes its items
    // with no issues and no progress. `photoExtraction` replaces the extractor for photos. Reads and writes
    // nothing.
    Indexer(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
            std::shared_ptr<Embedder> embedder, SourceSettings settings,
            std::optional<URL> messagesURL = std::nullopt, ItemWalk fileWalk = {},
            PhotoExtraction photoExtraction = {}, IndexerEnvironment environment = {});
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    IndexStore& store() const { return *state_->store(); }
    VectorIndex& vectors() const { return *state_->vectors(); }
    const std::shared_ptr<Embedder>& embedder() const { return embedder_; }
    // The reader of the chat database the indexer reads.
    const MessagesReader& messagesReader() const { return state_->messagesReader(); }

    // The settings in force and their revision. Neither waits for the indexer's work.
    SourceSettings settings() const;
    // The number of settings updates so far; 0 for a new indexer.
    std::int64_t settingsRevision() const;
    // The settings and their revision read together.
    Sources sources() const;
    IndexProgress progress() const;
    // The unreadable folders and files of the file source, as the scans and changed files last met them.
    std::vector<FileScanIssue> fileScanIssues() const { return scans_->fileScanIssues(); }
    // The revisions an item's work compares: the settings revision, and for an item of the Messages source
    // the messages revision.
    ContentRevision contentRevision(ItemSource source) const;

    // Whether indexing runs pause under low power and heat (on by default); read between batches.
    bool politeness() const;
    void setPoliteness(bool politeness);

    // Replaces the progress handler (there is always at most one; it cannot be removed).
    void setProgressHandler(ProgressHandler handler);

    // Puts `settings` in force: empties the file scan issues, raises the settings revision (also when the
    // settings are equal to the current ones), asks a running file scan for a full pass next, and removes
    // from the store and the vector index what the new settings leave out: the items under folders newly
    // excluded, every note item when Notes was on and is now off, every message item when Messages is off
    // (forgetting the Messages cursor, check time and handles, so the next Messages scan is a complete
    // pass), and every item of an excluded kind. Folders no longer included, a new home override and kinds no
    // longer excluded are left to the next scan. The settings and their revision change once the removal is
    // done. Returns whether the settings differ from those in force before. Throws the store's DatabaseError;
    // the settings, issues and revision have changed by then, and a failed removal removes nothing.
    bool update(const SourceSettings& settings);

    // ---- Files ----

    // Scans the file source (every root when `folders` is absent, else those folders) and returns the number
    // of files found by the last pass of the scan loop that serves the request. Records new and changed file
    // items as waiting, removes the items of vanished files with their vectors (not those under a folder the
    // walk could not read), writes "checked_file", publishes the walk's issues and logs the pass.
    //
    // At most one scan loop runs. A request made while it runs is served by it and gets its result: a full
    // request drops the queued folder requests and makes the next pass a full one; folder requests queue for
    // a folder pass over their outermost folders after the current pass. A settings update during a pass
    // ends the pass early (nothing recorded when it comes during the walk) and a full pass follows. Throws
    // the error that ended the loop: a walk, store or cancellation error; what was written before stays.
    std::int64_t scanFiles(std::optional<std::vector<std::string>> folders = std::nullopt) {
        return scans_->scanFiles(std::move(folders));
    }
    // The requests that the scan loop has yet to take up: whether a full pass is asked for, and the folders
    // asked for folder passes. A request shows here from the moment its caller waits on the loop.
    bool fullScanPending() const { return scans_->fullScanPending(); }
    std::set<std::string> pendingDirectories() const { return scans_->pendingDirectories(); }

    // Examines changed files, each distinct path once, without suspending: records a path that is a file item
    // (waiting again only when its signature changed), removes the stored item and its vectors of a path that
    // is no file item any more, and turns a path that cannot be examined into a file scan issue (one that
    // names the root for a vanished volume), keeping its item. While a scan loop runs, the accepted parent
    // folders are queued for a folder pass. Throws the first store error; the paths handled before it stay
    // handled and nothing is removed then.
    void filesChanged(const std::vector<std::string>& paths) { scans_->filesChanged(paths); }

    // ---- Notes ----

    // Scans the Notes store: records one note item per note (waiting again only when its text length in bytes
    // or its modification second changed), removes the items and vectors of notes that are gone, refills the
    // note cache with every note read and writes "checked_notes". Returns the number of notes read (a note
    // read twice counts twice), or 0 without reading or writing anything when Notes is off, a home override
    // is set, or the store cannot be read. Runs without suspending. Throws the Notes reader's or the store's
    // error at once: what was recorded stays, and nothing is removed then.
    std::int64_t scanNotes() { return scans_->scanNotes(); }

    // The note at a note item's path ("notes:" + identifier) as the last scan read it, text included.
    std::optional<NotesReader::Note> cachedNote(const std::string& path) const {
        return scans_->cachedNote(path);
    }

    // ---- Messages ----

    // Scans the chat database: records the entries of each message examined (new and changed ones as
    // waiting; unchanged ones cost no write), removes the items of messages that no longer produce them with
    // their vectors, queues again the message items within 1800 seconds of every message whose thread text
    // changes (raising the messages revision), and stamps "checked_messages" with the scan's start time.
    // A complete pass (when `full`, or when no scan has finished since the start or since Messages was
    // switched on) examines every message and removes the items no message produced; an incremental pass
    // examines the messages above the cursor and those edited or retracted since the last scan began (less a
    // second). Messages are read 500 at a time with a yield after each batch.
    //
    // Returns the number of entries examined, or 0 at once, touching nothing, when Messages is off, a home
    // override is set, another Messages scan runs or the chat database cannot be read. A settings update
    // during the scan stops it at the next check with the count so far, removing and queuing nothing and
    // keeping the cursor. Throws a chat database, store or cancellation error; what was written stays, and
    // the cursor stays unless only the final meta value failed.
    std::int64_t scanMessages(bool full);

    // The highest chat message row examined by the last finished Messages scan.
    std::optional<std::int64_t> messageCursor() const { return scans_->messageCursor(); }
    // The chat database's handles as the last Messages scan read them.
    MessagesReader::Handles messageHandles() const { return scans_->messageHandles(); }

    // ---- Indexing ----

    // Batches of waiting items, 16 at a time (non-images first, newest first); each piece of work is limited
    // to this many seconds.
    static constexpr int batchSize = 16;
    static constexpr std::size_t messageGroupSize = 8;
    static constexpr double timeLimitSeconds = 120;
    static constexpr double pauseSeconds = 30;

    // The indexing run: takes the waiting items in batches and indexes each (up to 8 message items of a batch
    // together) under the time limit, which doesn't count the work's waits for the model; an item whose work
    // fails is logged and marked unreadable, except that work out of time leaves its items waiting for a
    // later run the first time (until the indexer is made again), and marks them the second time. With
    // politeness on, it pauses for 30 seconds at a time, reading no batch, while Low Power Mode is on or the
    // machine is hot. It ends when a batch comes back empty, or when a whole batch changed nothing (every
    // item of it still waiting as before its work). Returns the number of items handled, 0 at once when
    // nothing waits. A write that the store's storage refuses (db::StorageError: a full disk, an I/O error, a
    // read-only file system) ends the run with that error and leaves the item waiting. Whatever the outcome,
    // the photo preparation is cancelled; after a run that did not throw, the embedder unloads its vision
    // part, the system's text recognizer ends its idle engines and the C heap returns its free memory.
    // Throws the store's DatabaseError or CancellationError.
    std::int64_t indexPending();

    // Indexes one waiting document, PDF or note, as it is stored now: nothing when it is no longer waiting,
    // or is a message while Messages is off. An item without content is marked unreadable; work that the
    // settings, the message content or a new signature made stale meanwhile is dropped. Throws what fails
    // otherwise (the store, a Notes scan, the embedder) and CancellationError.
    void indexDocument(const Item& item);
    // Indexes message items together: their thread texts read at once, embedded in one call. Nothing when
    // Messages is off; the whole group is dropped when the settings change meanwhile or an item is no longer
    // stored under its identifier. A message item without text is marked unreadable.
    void indexMessages(const std::vector<Item>& items);
    // Indexes one waiting image item from its preparation (started here when none is held for it), then
    // starts the preparation of `next`, so that it is read while this one is embedded.
    void indexPhoto(const Item& item, const std::optional<Item>& next = std::nullopt);
    // Cancels the photo preparation held, waits until it has stopped and forgets it.
    void cancelPhotoPreparation();
    // The item whose photo preparation is held, if any.
    std::optional<std::int64_t> preparedPhotoID() const;

    // The title under which an item's texts are embedded: for a file, its title and, in parentheses, the
    // name of its folder ("Plan (Projects)"); for notes and messages the title alone.
    static std::string documentTitle(const Item& item);

  private:
    using Lock = IndexerState::Lock;

    // REQUIRES (for every member below taking a Lock): `lock` holds the state's mutex; a member that
    // suspends lets go of it and takes it again before it returns or throws.

    // ---- Indexing ----

    // What a photo preparation hands over: the extraction (absent when the photo cannot be read), one
    // prepared input per picture of it when the embedder embeds pictures, and the file's version taken
    // before it was read.
    struct PreparedPhoto {
        std::optional<Extraction> extraction;
        std::vector<PreparedImageEmbedding> images;
        std::optional<PhotoFileVersion> fileVersion;
    };
    struct PhotoPreparation {
        Item item;              // as stored when the preparation started
        std::string signature;  // the stored signature then
        ContentRevision revision;
        Job<std::shared_ptr<const PreparedPhoto>> task;
    };
    // Seconds spent on message groups since the run began, for its progress log line.
    struct MessageSeconds {
        double read = 0;
        double embed = 0;
        double write = 0;
    };

    ContentRevision contentRevision(Lock& lock, ItemSource source) const;
    // The removal of what `settings` leave out that `old` did not (update).
    void removeExcluded(Lock& lock, const SourceSettings& old, const SourceSettings& settings);

    struct IndexingRun;
    // The body of indexPending: batch after batch until none is left, the run is cancelled or a batch
    // changed nothing, with the progress back to idle at the end.
    std::int64_t runPending(Lock& lock);
    // Sets the progress to `phase` with the counts and paused reason given, the scan's count kept.
    void reportRun(Lock& lock, IndexProgress::Phase phase, std::int64_t done, std::int64_t total,
                   std::optional<std::string> reason);
    // With politeness on, while Low Power Mode is on or the machine is hot: reports the pause and sleeps
    // pauseSeconds without the lock. Whether it paused.
    bool pausedForConditions(Lock& lock);
    // The next batch: the first batchSize waiting items that the run has not deferred.
    std::vector<Item> nextBatch(const IndexingRun& run);
    // Indexes every item of the batch, message items in groups. False when the batch changed nothing: every
    // item of it is still waiting as before its work, and neither revision moved.
    bool indexBatch(Lock& lock, const std::vector<Item>& batch, IndexingRun& run);
    // The work of one item, or of a group of message items, under the time limit and without the lock; then
    // what failed marked unreadable, slow work logged and the items counted. `signatures` are the group's
    // waiting signatures before the work. Rethrows CancellationError.
    void indexWork(Lock& lock, const std::vector<Item>& group,
                   const std::vector<std::optional<std::string>>& signatures, const std::optional<Item>& next,
                   IndexingRun& run);
    // Logs the failure of a group's work and marks each item of it that was waiting unreadable with its
    // signature; an item whose mark fails stays waiting. An item that runs out of time for the first time
    // with its signature is not marked but left waiting for a later run (`run.deferred`). Rethrows a
    // db::StorageError of a mark.
    void markWorkFailed(const std::vector<Item>& group,
                        const std::vector<std::optional<std::string>>& signatures,
                        const std::exception_ptr& failure, IndexingRun& run);
    // Counts `items` more handled, reports them and logs the run's pace at every hundredth.
    void countHandled(Lock& lock, std::size_t items, IndexingRun& run);

    // The bodies of the public operations of the same names.
    void indexDocument(Lock& lock, const Item& item);
    void indexMessages(Lock& lock, const std::vector<Item>& items);
    void indexPhoto(Lock& lock, const Item& item, const std::optional<Item>& next);
    // The common tail of every item but a message: the checks, the embedding, the checks again, the write.
    void indexExtraction(Lock& lock, const Item& item, const std::optional<Extraction>& extraction,
                         const std::string& signature, const ContentRevision& revision,
                         const std::vector<PreparedImageEmbedding>* preparedImages,
                         const std::optional<PhotoFileVersion>& fileVersion);
    // Whether the waiting item still has `signature`.
    bool isWaitingWith(Lock& lock, std::int64_t itemID, const std::string& signature);
    // True when the item's file is no longer the one of `since`; the store has been brought up to date then
    // (the item marked unreadable, or recorded again as waiting).
    bool fileChanged(Lock& lock, const Item& item, const PhotoFileVersion& since,
                     const std::string& signature);
    // The one write of an item: its units in the store, then their vectors in the vector index.
    void writeUnits(Lock& lock, const Item& item, const std::vector<IndexStore::UnitVector>& units,
                    const std::optional<std::string>& signature);
    void startPhotoPreparation(Lock& lock, std::int64_t itemID);
    void cancelPhotoPreparation(Lock& lock);
    bool isExcludedPhoto(Lock& lock, const Item& item) const;

    const std::shared_ptr<IndexerState> state_;
    const std::shared_ptr<SourceScans> scans_;
    const std::shared_ptr<Embedder> embedder_;
    const PhotoExtraction photoExtraction_;  // for the photo preparation of indexing runs

    bool politeness_ = true;         // guarded by the state's mutex
    MessageSeconds messageSeconds_;  // guarded by the state's mutex
    // guarded by the state's mutex: the items whose work ran out of time once, with their signature then
    std::unordered_map<std::int64_t, std::string> timedOut_;
    std::optional<PhotoPreparation> photoPreparation_;  // guarded by the state's mutex: at most one at a time
};

}  // namespace nimbret
