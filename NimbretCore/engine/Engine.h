#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/EngineState.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/engine/FeedbackEvent.h"
#include "NimbretCore/engine/FileChanges.h"
#include "NimbretCore/engine/FileWatcher.h"
#include "NimbretCore/indexing/Indexer.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/Recall.h"
#include "NimbretCore/recall/SearchCoordinator.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/Journal.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/JobGroup.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// What an engine takes from the machine rather than from its caller. The service uses the defaults; tests
// hand in clocks and places of their own.
struct EngineEnvironment {
    // The continuous clock of the background loop's minute between passes. Must outlive the engine.
    const Clock* clock = &systemClock();
    // The wall clock: last-used times, journal times and the "now" of recall and search.
    std::function<Date()> now = Date::now;
    // What the indexer takes from the machine (its clock, system conditions, Notes store, removable volumes).
    IndexerEnvironment indexer{};
    // The file watchers' clock and inotify.
    FileWatcher::Options watcher{};
};

// The engine service's working parts and what keeps them busy: the index store and its in-memory vectors,
// the journal, the embedder behind the embedding scheduler, the indexer (which holds the source settings in
// force for every part), recall and the record of background work. It answers every EngineMethod of
// EngineXPC (handle) and, once started, keeps the index current by itself (start).
//
// Create it with std::make_shared: its background jobs hold it, so it lives while any of them runs, and the
// file watchers reach it weakly. The jobs run until the process ends unless shutdown() stops them; an owner
// that lets the engine go earlier (a test, the service on SIGTERM) calls shutdown() first. Every public
// member is safe to call from any thread.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    // How long shutdown() waits for the background jobs by default.
    static constexpr std::chrono::seconds shutdownTimeout{10};
    // The pause of the background loop between the end of one pass and the start of the next.
    static constexpr std::chrono::seconds passInterval{60};

    // Opens the engine on the data folder `folder` (a file URL, created when missing): the index database
    // "index.sqlite" and the journal "journal.sqlite" in it, the embedder's vector dimension, an idle
    // indexer and recall, with `settings` in force (revision 0). `fileWalk` replaces the indexer's walk over
    // the file source; `messagesURL` is the chat database to read (recall reads messages only when one is
    // given; the indexer then reads its default location).
    //
    // Before it returns, the stored index is made fit for `embedder`: when the meta value "model_id" is
    // missing or names another model, every item, unit and full-text row is deleted and the embedder's model
    // identifier stored; with Messages off the stored message items are deleted; then every stored vector is
    // loaded into the vector index. It starts no job, watcher or scan.
    //
    // Throws what opening a database or one of those reads and writes throws; what it had opened is closed
    // again, and a wipe that completed stays done.
    Engine(const URL& folder, std::shared_ptr<Embedder> embedder, SourceSettings settings,
           Indexer::ItemWalk fileWalk = {}, std::optional<URL> messagesURL = std::nullopt,
           EngineEnvironment environment = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::shared_ptr<IndexStore>& store() const { return store_; }
    const std::shared_ptr<VectorIndex>& vectors() const { return vectors_; }
    // The ScheduledEmbedder around the embedder given at construction; every part embeds through it.
    const std::shared_ptr<Embedder>& embedder() const { return embedder_; }
    const std::shared_ptr<Indexer>& indexer() const { return indexer_; }
    const std::shared_ptr<Journal>& journal() const { return journal_; }
    const Recall& recall() const { return *recall_; }
    const EngineState& state() const { return *state_; }

    // ---- Requests ----

    // Answers one call of `method` with its JSON `payload` and returns the reply's bytes: the method's JSON
    // record, "{}" for the methods that return nothing, a bare number for "log". A payload that a method
    // reads and that does not decode fails the call before anything is done ("stats" reads 7 days then).
    // Throws what fails, with its user-facing description; the work done before the failure stays done.
    std::vector<std::uint8_t> handle(EngineMethod method, const std::vector<std::uint8_t>& payload);

    // The engine's state now, read part by part; counts and source statuses that cannot be read are
    // reported as zeros and an empty list.
    EngineStatus status() const;

    // ---- Background work ----

    // Marks the engine ready in a job of its own and starts the background loop in another, at medium
    // priority on background threads, then returns. Call once.
    //
    // The loop builds the file watcher, runs a full scan of all sources and an indexing run, then sleeps a
    // minute (on the environment's clock) after each pass. Pass n (from 1) asks for an indexing run when
    // items wait, scans Messages (fully every 10th pass) and asks for a run when that found anything, scans
    // Notes every 10th pass likewise, and every 360th pass runs or joins a full scan followed by an indexing
    // run. It stops only through shutdown().
    void start();

    // Runs or joins the full scan of all sources (files, then Notes, then Messages, each recording its own
    // failure), waits for it, then asks for an indexing run.
    void refresh();

    // Starts an indexing run at medium priority on background threads and waits for its end, unless one
    // runs already: then returns at once. A failed run is logged and recorded as the indexing failure with
    // its description; a successful one clears that text; a cancelled one changes neither.
    void indexPending();

    // Stops the background work so that the engine can be let go: drops the file watcher, refuses new
    // background jobs, cancels the running ones (the loop, scans, indexing runs, watcher batches and the
    // rescans that calls left running) and waits for them up to `timeout`. A scan waits for a file walk that
    // the indexer has under way, and an indexing run for the piece of work in hand, so the bound matters.
    // Returns whether all have ended; a job that is still busy holds the engine until it ends. Requests may
    // still be answered afterwards, but start nothing in the background. May be called more than once.
    bool shutdown(std::chrono::steady_clock::duration timeout = shutdownTimeout);

  private:
    using SourceScan = std::function<std::int64_t()>;

    // The meta value that names the model whose vectors the index holds.
    static inline const std::string modelIDKey = "model_id";

    // Whether the settings in force now differ from those of `start`: an answer computed since it was read
    // may show what they leave out. Equal settings put in force again change nothing.
    bool settingsChangedSince(const Indexer::Sources& start) const;
    RecallResponse related(const RecallRequest& request);
    std::vector<std::uint8_t> search(const SearchRequest& request);
    std::vector<std::uint8_t> handleSettings(const SourceSettings& settings);
    void handleFeedback(const FeedbackEvent& event);
    void rescan();
    void deleteIndex();

    void runLoop();
    void runPass(std::int64_t pass);
    // Builds a file watcher over the roots within reach of the indexer's settings, with their revision, and
    // offers it to the state.
    void startWatcher();
    // The handle of the running full scan, or of a new one. With `again`, a running scan passes once more
    // before it ends (EngineState::startScan).
    Job<void> scanAll(bool again = false);
    // refresh() with the full scan started or joined now and the rest in a background job.
    void refreshInBackground(bool again = false);
    // Runs one source's scan and records its outcome; the number it found, 0 after a failure.
    std::int64_t scanSource(ItemSource source, const SourceScan& scan);
    // The handler of every file watcher: a job per batch, at the watcher queue's utility priority and so on
    // background threads, that rescans what changed.
    static void handleChanges(const std::weak_ptr<Engine>& engine, FileChanges changes);
    void checkChanges(const FileChanges& changes);

    // Starts `body` as a background job of the engine at medium priority on background threads, free of
    // the calling job's task-local values and cancellation.
    template <class F>
    auto spawnDetached(F&& body);

    // Declared in the order they are listed in; created in the constructor in the order it gives.
    std::shared_ptr<IndexStore> store_;
    std::shared_ptr<VectorIndex> vectors_;
    std::shared_ptr<Embedder> embedder_;
    std::shared_ptr<Indexer> indexer_;
    std::shared_ptr<Journal> journal_;
    std::unique_ptr<Recall> recall_;
    std::unique_ptr<EngineState> state_;
    std::unique_ptr<SearchCoordinator> searches_;

    const EngineEnvironment environment_;
    // Every background job the engine starts or joins, so that shutdown() can stop them.
    JobGroup jobs_;
};

template <class F>
auto Engine::spawnDetached(F&& body) {
    // The empty context: the job inherits neither the caller's task-local values nor its cancellation.
    JobContextScope detached{JobContext{}};
    return jobs_.spawn(std::forward<F>(body), JobOptions{.priority = JobPriority::medium});
}

}  // namespace nimbret
