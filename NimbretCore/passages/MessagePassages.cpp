/*
 * Turns suggested chat messages into lists of candidate passages taken from the conversation
 * around each one. The row identifiers of the qualifying suggestions go to the chat database in
 * one read, and each returned thread is then checked against the suggestion that asked for it.
 * Within a thread, a message must pass the checks on its own data before the index store is asked
 * for its item and text unit. The accepted texts are cut one after another, and the joins across
 * message borders are added last. Index store errors pass through to the caller, while a failed
 * chat read ends as an empty result.
 */
#include "NimbretCore/passages/MessagePassages.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/passages/PassageCutting.h"
#include "NimbretCore/records/Item.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// The indexed item and first text unit of thread message `message`, when it may supply passages.
struct IndexedMessage {
    Item item;
    Unit unit;
};

std::optional<IndexedMessage> indexedMessage(const Message& message, const Message& anchor, IndexStore& store,
                                             const std::unordered_set<std::int64_t>& excluding) {
    std::optional<Item> item = store.item(messagesPath(message.rowID));
    // The item was looked up by row identifier alone, so its guid must also match before it may
    // stand for this message. The chat is compared with the anchor's, which ties the indexed
    // record to the same conversation.
    if (!item || !item->message || item->message->guid != message.guid ||
        item->message->chatID != anchor.chatID) {
        return std::nullopt;
    }
    if (excluding.contains(item->id)) return std::nullopt;
    // Takes the first unit of kind text and returns at once, so the moved-from item and unit are
    // not touched again. An item without such a unit gives nothing.
    for (IndexStore::UnitVector& stored : store.units(item->id)) {
        if (stored.unit.kind == UnitKind::text)
            return IndexedMessage{std::move(*item), std::move(stored.unit)};
    }
    return std::nullopt;
}

// The tests that need no index lookup. The time limit is inclusive in both directions: 1800
// seconds away passes, 1801 does not. The last test also guarantees the text that threadPassages
// dereferences.
bool isAcceptedNeighbour(const Message& message, const Message& anchor) {
    if (!message.isSearchable() || message.chatID != anchor.chatID) return false;
    const double window = static_cast<double>(threadMessageWindow.count());
    if (std::abs(message.date - anchor.date) > window) return false;
    return message.text && !message.text->empty();
}

// The joined passage of the end of one message and the start of the next, when both are short enough.
std::optional<Passage> joined(const Passage& first, const Passage& second) {
    const std::size_t a = characterCount(first.text), b = characterCount(second.text);
    // Lengths of 400 and 80 join, since they total 480 and the shorter is under 100; 300 and 100
    // do not, because the shorter exceeds 99. The newline is not counted.
    if (a + b > passageWindowCharacters || std::min(a, b) > shortMessagePassageCharacters)
        return std::nullopt;
    // The joined passage stands under the item and unit of the first message; the second is
    // represented only by its sources.
    Passage passage{first.item, first.unit, first.text + "\n" + second.text, first.sources};
    passage.sources.insert(passage.sources.end(), second.sources.begin(), second.sources.end());
    return passage;
}

std::vector<Passage> threadPassages(const ChatDatabase::MessageThread& entry, IndexStore& store,
                                    const std::unordered_set<std::int64_t>& excluding) {
    const Message& anchor = entry.message;
    std::vector<Passage> list;
    // The range of `list` each accepted message filled, in acceptance order.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (const Message& message : entry.thread) {
        if (!isAcceptedNeighbour(message, anchor)) continue;
        std::optional<IndexedMessage> indexed = indexedMessage(message, anchor, store, excluding);
        if (!indexed) continue;
        const std::size_t begin = list.size();
        for (Passage& passage : passages(*message.text, indexed->item, indexed->unit, indexed->item.message,
                                         timeOfChange(message))) {
            list.push_back(std::move(passage));
        }
        // Recorded even when the message gave no passages, because the empty range is what blocks
        // a join across it. A message rejected above leaves no range, so its accepted neighbours
        // count as consecutive.
        groups.emplace_back(begin, list.size());
    }
    // Written as i + 1 < size so that an empty list of groups does not wrap around in unsigned
    // arithmetic.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
        const auto [firstBegin, firstEnd] = groups[i];
        const auto [secondBegin, secondEnd] = groups[i + 1];
        // A message that gave no passage stands between its neighbours: they are not joined.
        if (firstBegin == firstEnd || secondBegin == secondEnd) continue;
        if (std::optional<Passage> passage = joined(list[firstEnd - 1], list[secondBegin])) {
            // Appending leaves the recorded ranges valid, as they are indexes into the front of
            // the list. The joined passage is already a separate object, so reallocation cannot
            // affect it.
            list.push_back(std::move(*passage));
        }
    }
    return list;
}

}  // namespace

bool isMessageTextSuggestion(const Suggestion& suggestion) {
    if (suggestion.item.source != ItemSource::messages || suggestion.unit.kind != UnitKind::text)
        return false;
    return suggestion.item.kind != ItemKind::image || suggestion.unit.locator == Locator::chunk(0);
}

std::unordered_map<std::int64_t, ChatDatabase::MessageThread> messageThreads(
    const std::vector<Suggestion>& suggestions, const ChatDatabase& database) {
    std::vector<std::int64_t> rowIDs;
    std::unordered_set<std::int64_t> seen;
    for (const Suggestion& suggestion : suggestions) {
        if (!isMessageTextSuggestion(suggestion) || !suggestion.item.message) continue;
        const std::int64_t rowID = suggestion.item.message->rowID;
        // Suggestions that share a message ask for its row once, in order of first appearance.
        if (seen.insert(rowID).second) rowIDs.push_back(rowID);
    }
    try {
        return database.messagesWithThreads(rowIDs, threadMessagesBefore, threadMessagesAfter);
    } catch (const std::exception&) {
        // Without the chat database no message can be shown as evidence; the suggestions go without.
        return {};
    }
}

std::optional<MessagePassageMap> messagePassages(const std::vector<Suggestion>& suggestions,
                                                 const ChatDatabase* database, IndexStore& store,
                                                 const std::unordered_set<std::int64_t>& excluding) {
    if (!database) return std::nullopt;
    const auto threads = messageThreads(suggestions, *database);
    MessagePassageMap result;
    for (const Suggestion& suggestion : suggestions) {
        if (!isMessageTextSuggestion(suggestion) || !suggestion.item.message) continue;
        const MessageReference& reference = *suggestion.item.message;
        const auto found = threads.find(reference.rowID);
        if (found == threads.end()) continue;
        const Message& anchor = found->second.message;
        // A row identifier match is not enough: the row must still hold the message that was
        // indexed.
        if (anchor.guid != reference.guid || anchor.chatID != reference.chatID || !anchor.isSearchable())
            continue;
        // Several suggestions can belong to one item; the first fills the entry, and later ones
        // skip the repeated store reads and cutting.
        if (result.contains(suggestion.item.id)) continue;
        // The list may be empty when no message of the thread is accepted, so an entry does not
        // promise a passage.
        result.emplace(suggestion.item.id, threadPassages(found->second, store, excluding));
    }
    return result;
}

}  // namespace nimbret
