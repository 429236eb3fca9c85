// The indexing run: waiting items in batches, each piece of work under the time limit, with pauses while
// the machine saves power or runs hot.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_set>

#include "NimbretCore/indexing/Indexer.h"
#include "NimbretCore/indexing/TimeLimit.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "platform/database/DatabaseError.h"
#include "platform/documents/TextRecognizer.h"
#include "platform/system/HeapMemory.h"

namespace nimbret {

namespace {

using Phase = IndexProgress::Phase;

// Work that takes longer than this is logged as slow.
constexpr double slowSeconds = 10;
// The progress line is logged each time the item counter reaches a multiple of this.
constexpr std::int64_t progressLogInterval = 100;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Why the run should wait now; null when it need not.
const char* pauseReason(const SystemConditions& conditions) {
    if (conditions.isLowPowerModeEnabled()) return "Low Power Mode is on";
    const ThermalState thermal = conditions.thermalState();
    if (thermal == ThermalState::serious || thermal == ThermalState::critical) return "The Mac is hot";
    return nullptr;
}

double secondsSince(const Clock& clock, ContinuousClock::time_point start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

// The item at `position` of the batch, and for a message up to messageGroupSize - 1 more message items
// after it that no group has taken, to be indexed together.
std::vector<Item> workGroup(const std::vector<Item>& batch, std::size_t position,
                            const std::unordered_set<std::int64_t>& taken) {
    const Item& item = batch[position];
    std::vector<Item> group{item};
    if (item.kind != ItemKind::message) return group;
    for (std::size_t other = position + 1; other < batch.size() && group.size() < Indexer::messageGroupSize;
         ++other) {
        const Item& candidate = batch[other];
        if (candidate.kind == ItemKind::message && !taken.contains(candidate.id)) group.push_back(candidate);
    }
    return group;
}

}  // namespace

std::int64_t Indexer::indexPending() {
    Lock lock = state_->acquire();
    std::int64_t handled = 0;
    try {
        handled = runPending(lock);
    } catch (...) {
        cancelPhotoPreparation(lock);
        throw;
    }
    cancelPhotoPreparation(lock);
    lock.unlock();
    // Between runs the engine holds what searches need, not what only indexing uses.
    if (auto* unloads = dynamic_cast<const UnloadsVision*>(embedder_.get())) unloads->unloadVision();
    TextRecognizer::system().releaseIdleEngines();
    returnFreeHeapMemory();
    return handled;
}

// What one run counts as it goes.
struct Indexer::IndexingRun {
    // The items waiting when the run began.
    std::int64_t waiting = 0;
    ContinuousClock::time_point start;
    // The items handled so far: the run's result.
    std::int64_t counter = 0;
    // Items whose work ran out of time for the first time in this run: they wait for a later run.
    std::unordered_set<std::int64_t> deferred;
};

std::int64_t Indexer::runPending(Lock& lock) {
    IndexingRun run;
    run.waiting = state_->store()->counts().waiting;
    if (run.waiting <= 0) return 0;
    const Clock& clock = *state_->environment().clock;
    const log::Logger& log = indexerLogger();

    reportRun(lock, Phase::indexing, 0, run.waiting, state_->progress(lock).pausedReason);
    run.start = clock.now();
    messageSeconds_ = {};
    log.info("Indexing run started: {} waiting (priority {})", log::Public(run.waiting),
             log::Public(static_cast<unsigned>(JobContext::current().priority)));

    struct EndsIdle {
        Indexer& indexer;
        Lock& lock;
        ~EndsIdle() {
            const IndexProgress& now = indexer.state_->progress(lock);
            indexer.reportRun(lock, Phase::idle, now.done, now.total, now.pausedReason);
        }
    } endsIdle{*this, lock};

    while (!isCancelled()) {
        if (pausedForConditions(lock)) continue;
        const std::vector<Item> batch = nextBatch(run);
        if (batch.empty()) break;
        reportRun(lock, Phase::indexing, state_->progress(lock).done, state_->progress(lock).total,
                  std::nullopt);
        if (!indexBatch(lock, batch, run)) break;
    }
    checkCancellation();
    log.info("Indexing run finished: {} items in {}s", log::Public(run.counter),
             log::Public(static_cast<std::int64_t>(secondsSince(clock, run.start))));
    return run.counter;
}

std::vector<Item> Indexer::nextBatch(const IndexingRun& run) {
    std::vector<Item> batch = state_->store()->pending(batchSize + static_cast<int>(run.deferred.size()));
    std::erase_if(batch, [&](const Item& item) { return run.deferred.contains(item.id); });
    if (batch.size() > static_cast<std::size_t>(batchSize)) batch.resize(batchSize);
    return batch;
}

void Indexer::reportRun(Lock& lock, Phase phase, std::int64_t done, std::int64_t total,
                        std::optional<std::string> reason) {
    state_->setProgress(lock,
                        IndexProgress{phase, state_->progress(lock).scanned, done, total, std::move(reason)});
}

bool Indexer::pausedForConditions(Lock& lock) {
    if (!politeness_) return false;
    const char* reason = pauseReason(*state_->environment().conditions);
    if (!reason) return false;
    reportRun(lock, Phase::paused, state_->progress(lock).done, state_->progress(lock).total,
              std::string(reason));
    lock.unlock();
    struct Relock {
        Lock& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    state_->environment().clock->sleep(
        std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(pauseSeconds)));
    return true;
}

bool Indexer::indexBatch(Lock& lock, const std::vector<Item>& batch, IndexingRun& run) {
    // Work made stale by new settings or message content leaves its item waiting to be tried again.
    const auto revisionsAtStart = std::pair{state_->settingsRevision(lock), state_->messagesRevision(lock)};
    // Each item of the batch with the signature read before its work (absent: it was not waiting).
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> before;
    std::unordered_set<std::int64_t> taken;
    for (std::size_t position = 0; position < batch.size(); ++position) {
        const Item& item = batch[position];
        if (taken.contains(item.id)) continue;
        checkCancellation();

        const std::vector<Item> group = workGroup(batch, position, taken);
        std::vector<std::optional<std::string>> signatures;
        for (const Item& member : group) {
            taken.insert(member.id);
            signatures.push_back(state_->store()->pool().read(
                [&](db::Connection& db) { return IndexStore::selectWaitingSignature(db, member.id); }));
            before.emplace_back(member.id, signatures.back());
        }
        std::optional<Item> next;
        if (position + 1 < batch.size() && batch[position + 1].kind == ItemKind::image)
            next = batch[position + 1];
        indexWork(lock, group, signatures, next, run);
    }

    // Items that their work leaves waiting come back with the next batch; when none of the batch moved
    // and nothing changed that would make another try differ, the next batch would be this one again, and
    // so on without end.
    const bool changedNothing =
        revisionsAtStart == std::pair{state_->settingsRevision(lock), state_->messagesRevision(lock)} &&
        std::all_of(before.begin(), before.end(), [&](const auto& entry) {
            // A deferred item waits on purpose: the next batch goes past it.
            return entry.second && !run.deferred.contains(entry.first) &&
                   isWaitingWith(lock, entry.first, *entry.second);
        });
    if (changedNothing) {
        indexerLogger().info("Indexing run ended early: a batch of {} items is still waiting unchanged",
                             log::Public(batch.size()));
    }
    return !changedNothing;
}

void Indexer::indexWork(Lock& lock, const std::vector<Item>& group,
                        const std::vector<std::optional<std::string>>& signatures,
                        const std::optional<Item>& next, IndexingRun& run) {
    const Item& item = group.front();
    const Clock& clock = *state_->environment().clock;
    const auto workStart = clock.now();
    std::exception_ptr failure;
    lock.unlock();
    try {
        withTimeLimit(
            timeLimitSeconds,
            [&] {
                switch (item.kind) {
                    case ItemKind::image:
                        indexPhoto(item, next);
                        break;
                    case ItemKind::message:
                        indexMessages(group);
                        break;
                    case ItemKind::document:
                    case ItemKind::pdf:
                    case ItemKind::note:
                        indexDocument(item);
                        break;
                }
            },
            clock);
    } catch (const CancellationError&) {
        lock.lock();
        throw CancellationError();
    } catch (const db::StorageError&) {
        // The store can't be written (a full disk, a failing or read-only file system): that fails the run,
        // not the item, which stays waiting for a run that can write it.
        lock.lock();
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();

    if (failure) {
        markWorkFailed(group, signatures, failure, run);
    } else {
        for (const Item& member : group) timedOut_.erase(member.id);
    }
    const double elapsed = secondsSince(clock, workStart);
    if (elapsed > slowSeconds) {
        indexerLogger().notice("Slow {}: {}s for {} bytes {}", log::Public(rawValue(item.kind)),
                               log::Public(fixed(elapsed, 1)), log::Public(item.size),
                               log::Private(item.path));
    }
    countHandled(lock, group.size(), run);
}

void Indexer::markWorkFailed(const std::vector<Item>& group,
                             const std::vector<std::optional<std::string>>& signatures,
                             const std::exception_ptr& failure, IndexingRun& run) {
    const Item& item = group.front();
    std::string description = "unknown error";
    bool timedOut = false;
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutError& error) {
        description = error.what();
        timedOut = true;
    } catch (const std::exception& error) {
        description = error.what();
    } catch (...) {
    }
    indexerLogger().error("Couldn't index a {} ({} bytes): {} {}", log::Public(rawValue(item.kind)),
                          log::Public(item.size), log::Private(description), log::Private(item.path));
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (!signatures[i]) continue;
        // Work that a busy machine made slow may well end next time: the first time an item runs out of
        // time it waits for a later run, and only the second time, with the same content, is it unreadable.
        if (timedOut) {
            const auto [earlier, first] = timedOut_.try_emplace(group[i].id, *signatures[i]);
            if (first || earlier->second != *signatures[i]) {
                earlier->second = *signatures[i];
                run.deferred.insert(group[i].id);
                continue;
            }
            timedOut_.erase(earlier);
        }
        try {
            state_->store()->markFailed(group[i].id, signatures[i]);
        } catch (const db::StorageError&) {
            throw;
        } catch (const std::exception&) {
            // The item stays waiting and comes back with a later batch or run.
        }
    }
}

void Indexer::countHandled(Lock& lock, std::size_t items, IndexingRun& run) {
    run.counter += static_cast<std::int64_t>(items);
    reportRun(lock, state_->progress(lock).phase, run.counter,
              std::max(state_->progress(lock).total, run.counter), state_->progress(lock).pausedReason);
    if (run.counter % progressLogInterval != 0) return;
    const log::Logger& log = indexerLogger();
    const double seconds = secondsSince(*state_->environment().clock, run.start);
    log.info("Indexed {} of {} ({}/s)", log::Public(run.counter), log::Public(run.waiting),
             log::Public(fixed(seconds > 0 ? run.counter / seconds : 0, 2)));
    if (messageSeconds_.embed > 0) {
        log.info("Messages time: read {}s, embed {}s, write {}s", log::Public(fixed(messageSeconds_.read, 2)),
                 log::Public(fixed(messageSeconds_.embed, 2)), log::Public(fixed(messageSeconds_.write, 2)));
    }
}

}  // namespace nimbret
