// The file source's scans and changed files.

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/SourceScans.h"
#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/foundation/DecimalText.h"

namespace nimbret {

namespace {

using StoredFiles = std::unordered_map<std::string, IndexStore::ItemSignature>;

// Walked items are recorded this many at a time, with a yield between slices.
constexpr std::size_t recordingSlice = 100;

// What a pass's walk job hands back: the stored file items it may touch, and the walk's result. Shared, so
// that joining the job copies neither.
struct WalkOutcome {
    // Keyed by path. The pass extracts each path the walk found, so the rows left over at the end
    // are those the walk did not meet.
    StoredFiles stored;
    FileScanResult result;
};

// The walked item as the store would give it back: its row's id and last use, and dates that went through
// Unix seconds as a double.
Item asStored(const Item& walked, const IndexStore::ItemSignature* stored) {
    Item copy = walked;
    if (stored) copy.id = stored->item.id;
    // Whatever the walk holds here gives way to the row's value; otherwise a file that was merely
    // used since would compare as changed.
    copy.lastUsed = stored ? stored->item.lastUsed : std::nullopt;
    copy.created = Date::fromUnixSeconds(walked.created.unixSeconds());
    copy.modified = Date::fromUnixSeconds(walked.modified.unixSeconds());
    return copy;
}

bool liesInAny(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return filenames::liesIn(path, folder); });
}

SourceScans::FileWalk fileWalkAdapter(SourceScans::ItemWalk walk) {
    if (!walk) return &SourceScans::defaultFileWalk;
    return
        [walk = std::move(walk)](const FileScanner& scanner, const std::optional<std::vector<std::string>>&,
                                 const SourceScans::WalkProgress&) {
            return FileScanResult{walk(scanner), {}};
        };
}

}  // namespace

FileScanResult SourceScans::defaultFileWalk(const FileScanner& scanner,
                                            const std::optional<std::vector<std::string>>& folders,
                                            const WalkProgress& progress) {
    FileScanResult result;
    result.issues = scanner.scan(folders, [&](const Item& item) {
        checkCancellation();
        result.items.push_back(item);
        // A walk of 1,200 files reports 500 and 1,000; the full count is reported by the pass once
        // the walk has ended.
        if (result.items.size() % 500 == 0 && progress)
            progress(static_cast<std::int64_t>(result.items.size()));
    });
    return result;
}

SourceScans::SourceScans(std::shared_ptr<IndexerState> state, ItemWalk fileWalk)
    : state_(std::move(state)), fileWalk_(fileWalkAdapter(std::move(fileWalk))) {}

std::vector<std::string> SourceScans::outermostFolders(const std::set<std::string>& folders) {
    std::vector<std::string> kept;
    for (const auto& folder : folders) {  // a std::set walks in ascending order
        // Ascending order puts a folder ahead of what lies under it, but not directly ahead: "/a",
        // "/a-b", "/a/c" sort this way because '-' comes before '/'. So each folder is checked
        // against all the kept ones, and "/a/c" is dropped for "/a" although "/a-b" was kept in
        // between.
        if (!liesInAny(folder, kept)) kept.push_back(folder);
    }
    return kept;
}

std::int64_t SourceScans::scanFiles(std::optional<std::vector<std::string>> folders) {
    Lock lock = state_->acquire();
    if (folders) {
        pendingDirectories_.insert(folders->begin(), folders->end());
    } else {
        fullScanPending_ = true;
        // The full pass covers the queued folders too. Folders added after this point, while it is
        // still pending, are dropped when the loop takes the full request.
        pendingDirectories_.clear();
    }
    // A running loop looks at the requests again after each pass, so it serves this one too.
    Job<std::int64_t> loop = fileScan_;
    if (!loop) {
        // The new job first needs the mutex held here, so it cannot look at the requests, or clear
        // fileScan_, before fileScan_ has been set.
        loop = spawn([self = shared_from_this()] { return self->runFileScans(); });
        fileScan_ = loop;
    }
    // The loop needs this mutex to run, so waiting with it held would never end.
    lock.unlock();
    // This is the count of the loop's last pass. A caller whose request was followed by another
    // one gets the count of that later pass.
    return loop.value();
}

bool SourceScans::fullScanPending() const {
    Lock lock = state_->acquire();
    return fullScanPending_;
}

std::set<std::string> SourceScans::pendingDirectories() const {
    Lock lock = state_->acquire();
    return pendingDirectories_;
}

std::vector<FileScanIssue> SourceScans::fileScanIssues() const {
    auto lock = state_->acquire();
    return fileScanIssues_;
}

void SourceScans::settingsUpdated(Lock&) {
    fileScanIssues_.clear();
    // With no loop running nothing is queued here. With one, the folder requests are dropped
    // because the full pass takes them in.
    if (fileScan_) {
        fullScanPending_ = true;
        pendingDirectories_.clear();
    }
}

std::int64_t SourceScans::runFileScans() {
    Lock lock = state_->acquire();
    while (true) {
        std::optional<std::vector<std::string>> folders;
        // The requests are copied and cleared before the pass starts. What arrives while the pass
        // has let go of the lock is therefore a new request and gets a pass of its own.
        if (!fullScanPending_) folders = outermostFolders(pendingDirectories_);
        fullScanPending_ = false;
        pendingDirectories_.clear();
        std::int64_t found;
        try {
            found = performFileScan(lock, folders);
        } catch (...) {
            // Requests queued meanwhile stay queued for the next loop.
            fileScan_ = Job<std::int64_t>();
            throw;
        }
        // The check and the clearing of fileScan_ happen under one hold of the lock. A request is
        // either seen here or finds fileScan_ empty and starts a new loop; none can fall between.
        if (!fullScanPending_ && pendingDirectories_.empty()) {
            fileScan_ = Job<std::int64_t>();
            return found;
        }
    }
}

std::int64_t SourceScans::performFileScan(Lock& lock,
                                          const std::optional<std::vector<std::string>>& folders) {
    const bool ownsPhase = state_->startScanPhase(lock);
    const auto startTime = ContinuousClock::now();
    // Read under the same hold of the lock as the scanner is made, so a later difference means the
    // scanner may follow outdated settings.
    const std::int64_t revision = state_->settingsRevision(lock);
    const UUID walkID;
    activeWalk_ = walkID;
    const FileScanner scanner = state_->makeScanner(lock);

    auto reportScanned = [&](std::int64_t count) { state_->reportScanCount(lock, ownsPhase, count); };
    // Every way out of the pass goes through here.
    auto end = [&] {
        activeWalk_.reset();
        state_->endScanPhase(lock, ownsPhase);
    };

    try {
        // The walk runs off the indexer, at utility priority, and is cancelled with the pass.
        auto walk = spawn(
            [self = shared_from_this(), store = state_->store(), fileWalk = fileWalk_, scanner, folders,
             walkID] {
                auto outcome = std::make_shared<WalkOutcome>();
                // Read before the walk starts. A file recorded by filesChanged during the walk is
                // missing from this snapshot if it was new, so the pass cannot mistake it for a
                // vanished one.
                outcome->stored = store->fileItems(folders);
                outcome->result = fileWalk(scanner, folders, [self, walkID](std::int64_t count) {
                    // Reported from a job of its own, so the walk never waits for the indexer.
                    spawn([self, walkID, count] { self->reportWalkProgress(count, walkID); });
                });
                return outcome;
            },
            JobOptions{.priority = JobPriority::utility, .child = true});
        // The walk can take long; with the lock released, changed files, new requests and progress
        // reports get through meanwhile.
        lock.unlock();
        std::shared_ptr<WalkOutcome> outcome;
        try {
            outcome = walk.value();
        } catch (...) {
            // The outer handler calls end(), which works on guarded state, so the lock has to be
            // held again before the exception goes on.
            lock.lock();
            activeWalk_.reset();
            throw;
        }
        lock.lock();
        // From here on late progress reports are ignored, so none can put a smaller count over the
        // total reported below.
        activeWalk_.reset();

        // Items found under older settings are dropped as a whole. The pending full pass makes
        // runFileScans go round again, so the 0 does not reach the callers of scanFiles.
        if (state_->settingsRevision(lock) != revision) {
            fullScanPending_ = true;
            end();
            return 0;
        }
        const std::vector<Item>& items = outcome->result.items;
        StoredFiles& stored = outcome->stored;
        reportScanned(static_cast<std::int64_t>(items.size()));

        std::int64_t found = 0;
        // Besides answering, this queues the full pass, so a caller only has to end the pass and
        // return.
        auto settingsChanged = [&] {
            if (state_->settingsRevision(lock) == revision) return false;
            fullScanPending_ = true;
            return true;
        };
        // With 250 items the slices are 0 to 99, 100 to 199 and 200 to 249.
        for (std::size_t first = 0; first < items.size(); first += recordingSlice) {
            checkCancellation();
            // What was recorded so far stays: the full pass that follows revisits it.
            if (settingsChanged()) {
                end();
                return found;
            }
            const std::size_t last = std::min(items.size(), first + recordingSlice);
            for (std::size_t i = first; i < last; ++i) {
                const Item& item = items[i];
                const std::string signature = FileScanner::signature(item);
                // Extracting takes the row out of the leftovers, and the node handle keeps it
                // alive for `before`. A path that the walk lists twice finds no row the second
                // time and is recorded again.
                auto entry = stored.extract(item.path);
                const IndexStore::ItemSignature* before = entry ? &entry.mapped() : nullptr;
                // Both comparisons must hold: the item's fields as the store returns them, and the
                // signature. An unchanged file is not recorded again, though it still counts as
                // found.
                const bool unchanged =
                    before && before->item == asStored(item, before) && before->signature == signature;
                if (!unchanged) state_->store()->record(item, signature);
                ++found;
            }
            IndexerState::yield(lock);
        }
        // The last slice yielded the lock as well. Without this check the removal below could act
        // on a walk made under older settings.
        if (settingsChanged()) {
            end();
            return found;
        }

        // Files under a folder or root the walk could not read stay in the index.
        const auto& issues = outcome->result.issues;
        std::vector<std::string> issuePaths;
        for (const auto& issue : issues) issuePaths.push_back(issue.path());
        std::vector<std::int64_t> vanished;
        // If the walk could not read "/p/x", a stored "/p/x/1.jpg" stays, while a stored
        // "/p/y.jpg" that was not met is removed.
        for (const auto& [path, entry] : stored) {
            if (!liesInAny(path, issuePaths)) vanished.push_back(entry.item.id);
        }
        if (!vanished.empty()) state_->removeItems(lock, vanished);
        state_->store()->setMeta("checked_file", decimalText(Date::now().unixSeconds()));

        // A folder pass has news only of its own folders, so issues elsewhere stay; a full pass
        // replaces the whole list.
        if (folders) {
            std::erase_if(fileScanIssues_,
                          [&](const FileScanIssue& issue) { return liesInAny(issue.path(), *folders); });
        } else {
            fileScanIssues_.clear();
        }
        for (const auto& issue : issues) publishIssue(lock, issue);

        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(ContinuousClock::now() - startTime).count();
        indexerLogger().info("{} scan found {} files ({} gone, {} paths skipped) in {}s",
                             log::Public(folders ? "Folder" : "Full"), log::Public(found),
                             log::Public(vanished.size()), log::Public(issues.size()), log::Public(seconds));
        reportScanned(found);
        end();
        return found;
    } catch (...) {
        // The lock is held here, also after a failed walk, whose own handler took it back.
        end();
        throw;
    }
}

void SourceScans::publishIssue(Lock&, FileScanIssue issue) {
    // At most one issue stands for a path, and the latest one is last in the list.
    std::erase_if(fileScanIssues_,
                  [&](const FileScanIssue& stored) { return stored.path() == issue.path(); });
    fileScanIssues_.push_back(std::move(issue));
}

void SourceScans::reportWalkProgress(std::int64_t count, const UUID& walk) {
    Lock lock = state_->acquire();
    // A late report of a finished walk finds another walk, or none, active.
    if (activeWalk_ != walk || state_->progress(lock).phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = state_->progress(lock);
    next.scanned = count;
    state_->setProgress(lock, std::move(next));
}

void SourceScans::filesChanged(const std::vector<std::string>& paths) {
    Lock lock = state_->acquire();
    const FileScanner scanner = state_->makeScanner(lock);
    // The running pass may already be past this file's folder, or hold an older picture of it, so
    // the folder is queued for another pass. The file itself is still handled at once below.
    if (fileScan_) {
        for (const auto& path : paths) {
            std::string folder(filenames::parent(path));
            if (scanner.acceptsDirectory(folder)) pendingDirectories_.insert(std::move(folder));
        }
    }

    std::vector<std::int64_t> gone;
    // The set drops repeated paths, so no file is checked twice and no id gets into `gone` twice.
    for (const auto& path : std::unordered_set<std::string>(paths.begin(), paths.end())) {
        std::optional<Item> item;
        try {
            item = scanner.checkedItem(path);
        } catch (const FileScanIssue& issue) {
            // The whole root is gone (an unmounted volume): the issue names it, and the item stays.
            publishIssue(lock, issue);
            continue;
        } catch (const std::exception& error) {
            publishIssue(lock, FileScanIssue(path, error));
            continue;
        }
        // The path could be checked this time, so an earlier issue about it no longer holds.
        std::erase_if(fileScanIssues_, [&](const FileScanIssue& issue) { return issue.path() == path; });
        if (!item) {
            // A path without an item may never have been indexed; then there is nothing to remove.
            if (auto stored = state_->store()->item(path)) gone.push_back(stored->id);
            continue;
        }
        state_->store()->record(*item, FileScanner::signature(*item));
    }
    if (!gone.empty()) state_->removeItems(lock, gone);
}

}  // namespace nimbret
