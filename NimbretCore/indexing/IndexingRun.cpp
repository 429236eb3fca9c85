// The indexing run: waiting items in batches, each piece of work under the time limit, with pauses while
// the machine saves power or runs hot.

#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "NimbretCore/indexing/Indexer.h"
#include "NimbretCore/indexing/TimeLimit.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

namespace {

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

}  // namespace

std::int64_t Indexer::indexPending() {
    Lock lock(mutex_);
    std::int64_t handled = 0;
    try {
        handled = runPending(lock);
    } catch (...) {
        cancelPhotoPreparation(lock);
        throw;
    }
    cancelPhotoPreparation(lock);
    if (auto* unloads = dynamic_cast<const UnloadsVision*>(embedder_.get())) {
        lock.unlock();
        unloads->unloadVision();
    }
    return handled;
}

std::int64_t Indexer::runPending(Lock& lock) {
    const std::int64_t waiting = store_->counts().waiting;
    if (waiting <= 0) return 0;
    const Clock& clock = *environment_.clock;
    const log::Logger& log = indexerLogger();

    using Phase = IndexProgress::Phase;
    // The progress with the phase, counts and reason given, the scan's count kept.
    auto report = [&](Phase phase, std::int64_t done, std::int64_t total, std::optional<std::string> reason) {
        setProgress(lock, IndexProgress{phase, progress_.scanned, done, total, std::move(reason)});
    };
    report(Phase::indexing, 0, waiting, progress_.pausedReason);
    const auto start = clock.now();
    messageSeconds_ = {};
    log.info("Indexing run started: {} waiting (priority {})", log::Public(waiting),
             log::Public(static_cast<unsigned>(JobContext::current().priority)));
    auto secondsSinceStart = [&] { return std::chrono::duration<double>(clock.now() - start).count(); };

    struct EndsIdle {
        Indexer& indexer;
        Lock& lock;
        ~EndsIdle() {
            const IndexProgress& now = indexer.progress_;
            indexer.setProgress(
                lock, IndexProgress{Phase::idle, now.scanned, now.done, now.total, now.pausedReason});
        }
    } endsIdle{*this, lock};

    std::int64_t counter = 0;
    while (!isCancelled()) {
        if (politeness_) {
            if (const char* reason = pauseReason(*environment_.conditions)) {
                report(Phase::paused, progress_.done, progress_.total, std::string(reason));
                lock.unlock();
                struct Relock {
                    Lock& lock;
                    ~Relock() { lock.lock(); }
                } relock{lock};
                clock.sleep(std::chrono::duration_cast<ContinuousClock::duration>(
                    std::chrono::duration<double>(pauseSeconds)));
                continue;
            }
        }

        const std::vector<Item> batch = store_->pending(batchSize);
        if (batch.empty()) break;
        report(Phase::indexing, progress_.done, progress_.total, std::nullopt);

        // Work made stale by new settings or message content leaves its item waiting to be tried again.
        const auto revisionsAtStart = std::pair{settingsRevision_, messagesRevision_};
        // Each item of the batch with the signature read before its work (absent: it was not waiting).
        std::vector<std::pair<std::int64_t, std::optional<std::string>>> before;
        std::unordered_set<std::int64_t> taken;
        for (std::size_t position = 0; position < batch.size(); ++position) {
            const Item& item = batch[position];
            if (taken.contains(item.id)) continue;
            checkCancellation();

            std::vector<Item> group{item};
            if (item.kind == ItemKind::message) {
                for (std::size_t other = position + 1;
                     other < batch.size() && group.size() < messageGroupSize; ++other) {
                    const Item& candidate = batch[other];
                    if (candidate.kind == ItemKind::message && !taken.contains(candidate.id))
                        group.push_back(candidate);
                }
            }
            std::vector<std::optional<std::string>> signatures;
            for (const Item& member : group) {
                taken.insert(member.id);
                signatures.push_back(store_->pool().read(
                    [&](db::Connection& db) { return IndexStore::selectWaitingSignature(db, member.id); }));
                before.emplace_back(member.id, signatures.back());
            }
            std::optional<Item> next;
            if (position + 1 < batch.size() && batch[position + 1].kind == ItemKind::image)
                next = batch[position + 1];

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
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();

            if (failure) {
                std::string description = "unknown error";
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    description = error.what();
                } catch (...) {
                }
                log.error("Couldn't index a {} ({} bytes): {} {}", log::Public(rawValue(item.kind)),
                          log::Public(item.size), log::Private(description), log::Private(item.path));
                for (std::size_t i = 0; i < group.size(); ++i) {
                    if (!signatures[i]) continue;
                    try {
                        store_->markFailed(group[i].id, signatures[i]);
                    } catch (const std::exception&) {
                        // The item stays waiting and comes back with a later batch or run.
                    }
                }
            }
            const double elapsed = std::chrono::duration<double>(clock.now() - workStart).count();
            if (elapsed > slowSeconds) {
                log.notice("Slow {}: {}s for {} bytes {}", log::Public(rawValue(item.kind)),
                           log::Public(fixed(elapsed, 1)), log::Public(item.size), log::Private(item.path));
            }

            counter += static_cast<std::int64_t>(group.size());
            report(progress_.phase, counter, std::max(progress_.total, counter), progress_.pausedReason);
            if (counter % progressLogInterval == 0) {
                const double seconds = secondsSinceStart();
                log.info("Indexed {} of {} ({}/s)", log::Public(counter), log::Public(waiting),
                         log::Public(fixed(seconds > 0 ? counter / seconds : 0, 2)));
                if (messageSeconds_.embed > 0) {
                    log.info("Messages time: read {}s, embed {}s, write {}s",
                             log::Public(fixed(messageSeconds_.read, 2)),
                             log::Public(fixed(messageSeconds_.embed, 2)),
                             log::Public(fixed(messageSeconds_.write, 2)));
                }
            }
        }

        // Items that their work leaves waiting come back with the next batch; when none of the batch moved
        // and nothing changed that would make another try differ, the next batch would be this one again, and
        // so on without end.
        const bool changedNothing =
            revisionsAtStart == std::pair{settingsRevision_, messagesRevision_} &&
            std::all_of(before.begin(), before.end(), [&](const auto& entry) {
                return entry.second && isWaitingWith(lock, entry.first, *entry.second);
            });
        if (changedNothing) {
            log.info("Indexing run ended early: a batch of {} items is still waiting unchanged",
                     log::Public(batch.size()));
            break;
        }
    }
    checkCancellation();
    log.info("Indexing run finished: {} items in {}s", log::Public(counter),
             log::Public(static_cast<std::int64_t>(secondsSinceStart())));
    return counter;
}

}  // namespace nimbret
