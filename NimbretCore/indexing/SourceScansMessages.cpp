// The Messages source's scan.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "NimbretCore/indexing/SourceScans.h"
#include "platform/concurrency/JobContext.h"
#include "platform/foundation/DecimalText.h"

namespace nimbret {

namespace {

// Messages are read this many at a time, by row id.
constexpr std::int64_t messageBatch = 500;
// A message's thread text takes in the messages of its chat this close to it, either way.
constexpr double neighbourhoodSeconds = 1800;
// Vanished items are loaded this many at a time.
constexpr std::size_t vanishedSlice = 500;

}  // namespace

// What one Messages scan keeps while it runs.
struct SourceScans::MessageScan {
    bool complete = false;
    // Complete pass: every stored message item by path; what is left at the end belongs to no message.
    std::unordered_map<std::string, IndexStore::IDSignature> known;
    bool hadItems = false;
    std::unordered_map<std::int64_t, Chat> chats;
    std::int64_t count = 0;
    // Messages whose neighbours' thread texts change.
    std::vector<Message> changed;
};

std::int64_t SourceScans::scanMessages(bool full, const Requeued& requeued) {
    Lock lock = state_->acquire();
    const ChatDatabase& database = state_->messagesReader().database();
    // The lock is let go between batches, so a second call can arrive in the middle of a scan. It
    // returns 0 at once instead of waiting for the first.
    if (!state_->settings(lock).messages || state_->settings(lock).homeOverride || scanningMessages_ ||
        database.checkAccess())
        return 0;

    scanningMessages_ = true;
    const bool ownsPhase = state_->startScanPhase(lock);
    const std::int64_t revision = state_->settingsRevision(lock);
    // Taken before anything is read, so an edit made during this scan is later than the time kept
    // and is picked up by the next one.
    const Date start = Date::now();
    auto stopped = [&] {
        return state_->settingsRevision(lock) != revision || !state_->settings(lock).messages;
    };

    MessageScan scan;
    try {
        scan.complete = full || !messageCursor_;
        if (scan.complete) {
            scan.known = state_->store()->pool().read(
                [](db::Connection& db) { return IndexStore::selectSignatures(db, ItemSource::messages); });
            // Has to be noted now, because recordMessage takes entries out of `known` as it goes.
            scan.hadItems = !scan.known.empty();
        }
        messageHandles_ = database.handles();
        for (auto& chat : database.chats()) {
            const std::int64_t id = chat.rowID;
            scan.chats.emplace(id, std::move(chat));
        }

        std::int64_t cursor = scan.complete ? 0 : *messageCursor_;
        while (true) {
            checkCancellation();
            if (stopped()) {
                // Stopping here leaves messageCursor_ and messagesCheckedAt_ as they were, so the
                // rows read so far are not taken for finished.
                finishMessageScan(lock, ownsPhase);
                return scan.count;
            }
            const std::vector<Message> batch = database.messagesAfter(cursor, messageBatch);
            if (batch.empty()) break;
            for (const auto& message : batch) {
                recordMessage(lock, scan, message);
                // The next batch starts after the highest row seen; the loop ends only because
                // this keeps moving forward.
                cursor = std::max(cursor, message.rowID);
            }
            state_->reportScanCount(lock, ownsPhase, scan.count);
            IndexerState::yield(lock);
        }

        if (!scan.complete && messagesCheckedAt_) {
            // Edits leave the row id alone, so the cursor misses them. The second taken off makes
            // the search overlap the previous scan's start; a message met again with an equal
            // signature is not recorded anew.
            for (const auto& message : database.messagesEditedAfter(*messagesCheckedAt_ - 1)) {
                recordMessage(lock, scan, message);
                scan.changed.push_back(message);
            }
        }
        if (stopped()) {
            finishMessageScan(lock, ownsPhase);
            return scan.count;
        }

        std::map<std::int64_t, std::set<Date>> requeue;  // chat row id to the dates around which to queue
        if (scan.complete) {
            std::vector<std::int64_t> vanished;
            for (const auto& [path, stored] : scan.known) vanished.push_back(stored.id);
            for (std::size_t first = 0; first < vanished.size(); first += vanishedSlice) {
                const std::size_t length = std::min(vanishedSlice, vanished.size() - first);
                // The items are loaded before their removal, since their chat and date tell whose
                // neighbours to queue. With 1,200 vanished items the slices hold 500, 500 and 200.
                for (const auto& [id, item] :
                     state_->store()->items(std::span(vanished).subspan(first, length))) {
                    if (item.message) requeue[item.message->chatID].insert(item.created);
                }
            }
            if (!vanished.empty()) state_->removeItems(lock, vanished);
        }
        std::unordered_set<std::int64_t> seen;
        for (const auto& message : scan.changed) {
            // A message can stand in `changed` several times, once for each changed entry and
            // again as an edited one; only the first counts.
            if (seen.insert(message.rowID).second) requeue[message.chatID].insert(message.date);
        }
        for (const auto& [chatID, dates] : requeue) {
            for (const Date& date : dates) {
                std::vector<std::int64_t> rowIDs;
                // For a message dated 10:00 this queues the messages of its chat from 9:30 to
                // 10:30, whose thread texts may include it.
                for (const auto& neighbour : database.messagesInChat(chatID, date - neighbourhoodSeconds,
                                                                     date + neighbourhoodSeconds)) {
                    rowIDs.push_back(neighbour.rowID);
                }
                state_->store()->pool().write(
                    [&](db::Connection& db) { IndexStore::requeueMessages(db, rowIDs); });
            }
        }
        if (!requeue.empty()) {
            state_->raiseMessagesRevision(lock);
            requeued(lock);
        }

        // The place moves only after the removals and requeueing are done. A failure before this
        // line leaves the old place, and the next scan goes over the same rows again.
        messageCursor_ = cursor;
        messagesCheckedAt_ = start;
        state_->store()->setMeta("checked_messages", decimalText(start.unixSeconds()));
        finishMessageScan(lock, ownsPhase);
        return scan.count;
    } catch (...) {
        finishMessageScan(lock, ownsPhase);
        throw;
    }
}

void SourceScans::recordMessage(Lock& lock, MessageScan& scan, const Message& message) {
    std::unordered_map<std::string, IndexStore::IDSignature> own;
    if (!scan.complete) {
        own = state_->store()->pool().read(
            [&](db::Connection& db) { return IndexStore::selectMessageSignatures(db, message.rowID); });
    }
    // Both modes share the loop below: a complete pass draws on the rows of all messages, an
    // incremental one on the rows of this message alone.
    auto& stored = scan.complete ? scan.known : own;
    const auto chat = scan.chats.find(message.chatID);
    const auto entries = state_->messagesReader().entries(
        message, chat == scan.chats.end() ? nullptr : &chat->second, state_->settings(lock));
    for (const auto& entry : entries) {
        // What is extracted is accounted for. What remains is stale: in an incremental scan once
        // this message is done, in a complete pass only after the last batch.
        auto found = stored.extract(entry.item.path);
        if (!found || found.mapped().signature != entry.signature) {
            state_->store()->record(entry.item, entry.signature);
            // On a first fill everything is waiting anyway: a new message queues its neighbours only when
            // the index held message items before.
            if (found || scan.hadItems) scan.changed.push_back(message);
        }
        // Counts entries, changed or not, rather than messages: a message that yields three
        // entries adds three.
        ++scan.count;
    }
    if (!scan.complete) {
        // A photo removed, the message retracted or emptied, a kind now excluded.
        std::vector<std::int64_t> stale;
        for (const auto& [path, entry] : own) stale.push_back(entry.id);
        if (!stale.empty()) state_->removeItems(lock, stale);
        // Added even when no entry differed. A message that was emptied yields no entries, so the
        // loop above adds nothing, yet its neighbours' thread texts still have to lose it.
        scan.changed.push_back(message);
    }
}

void SourceScans::finishMessageScan(Lock& lock, bool ownsPhase) {
    // Cleared on each way out after the guards; left set, it would make every later scan return 0.
    scanningMessages_ = false;
    state_->endScanPhase(lock, ownsPhase);
}

std::optional<std::int64_t> SourceScans::messageCursor() const {
    auto lock = state_->acquire();
    return messageCursor_;
}

MessagesReader::Handles SourceScans::messageHandles() const {
    auto lock = state_->acquire();
    return messageHandles_;
}

const MessagesReader::Handles& SourceScans::messageHandles(Lock&) const {
    // A reference to the field itself, which the next scan assigns anew, so it must not be used
    // after the lock is released.
    return messageHandles_;
}

void SourceScans::forgetMessages(Lock&) {
    messageCursor_.reset();
    messagesCheckedAt_.reset();
    messageHandles_.clear();
}

}  // namespace nimbret
