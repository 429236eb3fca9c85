// The engine's answers to the methods of EngineXPC, and its status.

#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/engine/Engine.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/NotesReader.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/recall/Search.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/recall/SearchToken.h"
#include "NimbretCore/records/SearchTrace.h"
#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/JournalStats.h"
#include "messages/ChatDatabase.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/FileError.h"
#include "platform/json/Json.h"

namespace nimbret {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The reply of the methods that return nothing: the JSON text "{}".
const Bytes acknowledgement{'{', '}'};

// The view borrows the payload's bytes without copying, so it is valid only while that vector
// lives unchanged.
std::string_view text(const Bytes& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// A payload that does not fit T leaves as an exception. Callers decode in the argument of the call
// that does the work, or just before it, so a bad payload stops the method before it has changed
// anything.
template <class T>
T decodePayload(const Bytes& payload) {
    return json::decodeText<T>(text(payload));
}

template <class T>
Bytes encodeReply(const T& value) {
    const std::string encoded = json::encodeText(value);
    return Bytes(encoded.begin(), encoded.end());
}

// Whether the folder's entries can be listed.
bool isListable(const std::string& folder) {
    try {
        // Opening the listing is the whole test; no entry is read here. Only a FileError counts as
        // "no", and other exceptions pass through to the caller.
        files::DirectoryListing listing(folder, false);
        return true;
    } catch (const files::FileError&) {
        return false;
    }
}

}  // namespace

// Each case decodes what it needs, does the work and returns by itself, so nothing falls through.
// Methods that take no payload ignore the bytes they are given, and exceptions reach the caller
// unchanged, except for the payload of "stats".
std::vector<std::uint8_t> Engine::handle(EngineMethod method, const std::vector<std::uint8_t>& payload) {
    switch (method) {
        case EngineMethod::status:
            return encodeReply(status());
        case EngineMethod::related:
            return encodeReply(related(decodePayload<RecallRequest>(payload)));
        case EngineMethod::search:
            return search(decodePayload<SearchRequest>(payload));
        case EngineMethod::cancelSearch:
            searches_->cancel(decodePayload<SearchToken>(payload));
            return acknowledgement;
        case EngineMethod::settings:
            return handleSettings(decodePayload<SourceSettings>(payload));
        case EngineMethod::feedback:
            handleFeedback(decodePayload<FeedbackEvent>(payload));
            return acknowledgement;
        case EngineMethod::log: {
            const auto entry = decodePayload<JournalEntry>(payload);
            return encodeReply(journal_->log(entry, environment_.now()));
        }
        case EngineMethod::stats: {
            // Set before the attempt, so a failed decode leaves it standing: the payload 30 gives
            // 30 days, while an empty object gives 7. A failure in the journal lies outside the
            // try and still fails the call.
            std::int64_t days = 7;
            try {
                days = decodePayload<std::int64_t>(payload);
            } catch (const json::DecodingError&) {
                // Anything but a whole number asks for the last week.
            }
            return encodeReply(journal_->stats(days, environment_.now()));
        }
        case EngineMethod::touch: {
            const auto path = decodePayload<std::string>(payload);
            store_->touch(path, environment_.now());
            return acknowledgement;
        }
        case EngineMethod::rescan:
            rescan();
            return acknowledgement;
        case EngineMethod::deleteIndex:
            deleteIndex();
            return acknowledgement;
        case EngineMethod::deleteJournal:
            journal_->deleteAll();
            return acknowledgement;
    }
    // Reached only by a value that is none of the enumerators, such as an integer cast to the
    // type.
    throw std::logic_error("unknown engine method");
}

// If the revision went from 3 to 4 but the settings compare equal, this is false and the answer
// computed meanwhile can still be used.
bool Engine::settingsChangedSince(const Indexer::Sources& start) const {
    const Indexer::Sources now = indexer_->sources();
    // The revision is the quick test: the settings are compared only after an update.
    return now.revision != start.revision && now.settings != start.settings;
}

RecallResponse Engine::related(const RecallRequest& request) {
    // Taken before any work, so that an update arriving at any point during recall shows up in the
    // comparison made afterwards.
    const Indexer::Sources start = indexer_->sources();
    if (request.context.documentPath) {
        try {
            store_->touch(*request.context.documentPath, environment_.now());
        } catch (const std::exception&) {
            // The document's last use is a hint for ranking; the suggestions do not depend on it.
        }
    }
    RecallResponse response = recall_->run(request, environment_.now());
    // An answer computed under settings that no longer hold may show what they now leave out.
    if (settingsChangedSince(start)) throw CancellationError();
    return response;
}

std::vector<std::uint8_t> Engine::search(const SearchRequest& request) {
    // Shared because both the operation and this function use it: the operation records under it,
    // and this function closes it with the outcome.
    auto trace = std::make_shared<SearchTrace>();
    SearchCoordinator::Operation operation = [self = shared_from_this(), trace, request] {
        // Held in a named local so that it lasts until the operation returns, covering the whole
        // search.
        auto binding = SearchTrace::current.bind(trace);
        // One snapshot serves both as the settings the search runs under and as the baseline for
        // the check after it.
        const Indexer::Sources start = self->indexer_->sources();
        RecallResponse response =
            Search(*self->recall_).run(request, start.settings, self->environment_.now());
        // A search cancelled while it ran gives up its finished response here instead of returning
        // it.
        checkCancellation();
        if (self->settingsChangedSince(start)) throw CancellationError();
        return response;
    };
    try {
        // With a token the operation goes through the coordinator, which is also where
        // "cancelSearch" takes its token. Without one it runs directly in this call, and that
        // method has no handle on it.
        RecallResponse response = request.token ? searches_->run(*request.token, operation) : operation();
        response.timings = trace->finish("completed");
        return encodeReply(response);
    } catch (const CancellationError&) {
        // Cancellation is closed under its own label and rethrown, so the trace tells it apart
        // from a failure and the caller still sees the original exception.
        trace->finish("cancelled");
        throw;
    } catch (...) {
        trace->finish("failed");
        throw;
    }
}

std::vector<std::uint8_t> Engine::handleSettings(const SourceSettings& settings) {
    // The indexer always hears of them, so its revision moves and a running scan starts over.
    if (indexer_->update(settings)) {
        // Has to follow the update, because the watcher takes its folders and revision from the
        // indexer's current settings. The scan then runs in the background, and the reply does not
        // wait for it.
        startWatcher();
        refreshInBackground();
    }
    return acknowledgement;
}

void Engine::handleFeedback(const FeedbackEvent& event) {
    // Read once, so the journal entry and the item's last use carry the same time.
    const Date now = environment_.now();
    // Every outcome is journalled, and before the index is touched: if this throws, the store
    // stays as it was.
    journal_->record(event.outcome, event.entryID, event.itemID, event.position, now);
    switch (event.outcome) {
        case Outcome::opened:
        case Outcome::dragged: {
            const std::int64_t id = event.itemID;
            // The event carries an item's number while touch wants a path, hence the lookup. An
            // item no longer in the store is simply not touched, and the feedback still succeeds.
            const auto items = store_->items(std::span<const std::int64_t>(&id, 1));
            if (auto found = items.find(id); found != items.end()) store_->touch(found->second.path, now);
            break;
        }
        case Outcome::blocked:
            store_->setNeverShow(event.itemID, true);
            break;
        default:
            break;
    }
}

void Engine::rescan() {
    // Comes before the background refresh so that its effect is in place for the indexing run at
    // the end of that refresh. A full scan already running is joined, not repeated.
    store_->retryFailed();
    refreshInBackground();
}

void Engine::deleteIndex() {
    store_->removeAll();
    // The constructor wipes an index whose stored model is missing or different, so the identifier
    // must be present for the rebuilt index to survive the next opening.
    store_->setMeta(modelIDKey, embedder_->modelID());
    // The in-memory vectors are a separate copy and have to be emptied along with the stored
    // items. The journal is left alone.
    vectors_->removeAll();
    // A scan that runs now may have recorded items before the removal: one that starts after it rebuilds.
    refreshInBackground(true);
}

// The parts are read one after another with no lock around them all, so they can stem from
// slightly different moments.
EngineStatus Engine::status() const {
    EngineStatus status;
    status.ready = state_->ready();
    try {
        status.counts = store_->counts();
    } catch (const std::exception&) {
        status.counts = IndexCounts{};
    }
    status.progress = indexer_->progress();
    status.fileScanIssues = indexer_->fileScanIssues();
    status.isScanning = state_->isScanning();
    status.lastScanCompletedAt = state_->lastScanCompletedAt();
    status.notesReadable = environment_.indexer.notesStore
                               ? NotesReader::isReadable(*environment_.indexer.notesStore)
                               : NotesReader::isReadable();
    const SourceSettings settings = indexer_->settings();
    const bool messagesOn = settings.messages;
    const bool homeOverride = settings.homeOverride.has_value();
    // The probe reads the user's own chat database, whatever this engine was built on.
    status.messagesReadable =
        messagesOn && !homeOverride && !ChatDatabase(ChatDatabase::defaultURL()).checkAccess().has_value();
    status.protectedFoldersReadable = isListable(FileScanner::realHome() + "/Documents");
    // An included folder beyond the home folder and the mounted volumes is never read, listable or not.
    const FileScanner scanner(settings, std::nullopt, environment_.indexer.volumes);
    for (const auto& folder : settings.includes) {
        // Reach is tested first, so a folder outside it is reported without being opened. A folder
        // that fails either test is listed once.
        if (!scanner.isWithinReach(folder) || !isListable(folder)) status.unreadableFolders.push_back(folder);
    }
    status.modelID = embedder_->modelID();
    status.error = state_->error();
    try {
        status.sources = store_->sourceStatuses();
    } catch (const std::exception&) {
        status.sources.clear();
    }
    status.watchedFolders = state_->watchedFolders();
    return status;
}

}  // namespace nimbret
