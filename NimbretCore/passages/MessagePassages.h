#pragma once

// Passages of a suggested chat message: the message itself and the messages of its chat around it, read
// afresh from the chat database and cut like any text, with a short end of one message offered joined to the
// start of the next. Only messages still present, unchanged in identity, searchable, within half an hour of
// the suggested one and indexed as items of their own are used; every source names its message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NimbretCore/passages/Passage.h"
#include "NimbretCore/records/Suggestion.h"
#include "NimbretCore/store/IndexStore.h"
#include "messages/ChatDatabase.h"

namespace nimbret {

// How far a thread message may lie from the suggested one, either way.
inline constexpr std::chrono::seconds threadMessageWindow{1800};
// Thread messages read before and after the suggested one.
inline constexpr std::int64_t threadMessagesBefore = 5;
inline constexpr std::int64_t threadMessagesAfter = 2;
// The shorter of two joined message passages has at most this many characters.
inline constexpr std::size_t shortMessagePassageCharacters = 99;

// Message passages by the suggested item's identifier.
using MessagePassageMap = std::unordered_map<std::int64_t, std::vector<Passage>>;

// Whether the suggestion is a chat message backed by text: an item of the Messages source with a text unit,
// which is not a photo unless its unit is the thread text at chunk 0.
bool isMessageTextSuggestion(const Suggestion& suggestion);

// The messages of the message text suggestions with their threads (5 earlier and 2 later messages of the
// chat), by message row identifier, read in one call of the chat database. Never fails: a failed read gives
// the empty map.
std::unordered_map<std::int64_t, ChatDatabase::MessageThread> messageThreads(
    const std::vector<Suggestion>& suggestions, const ChatDatabase& database);

// The message passages of the message text suggestions, in the order of the suggestions, by item identifier;
// nothing when `database` (the Messages reader's chat database) is absent.
//
// A suggestion gets an entry only when its message still exists with the item's guid and chat and is
// searchable. The entry holds, message by message of the thread, the passages of each accepted message:
// searchable, of the same chat, dated within 1800 seconds of the suggested message, with text, indexed at
// "messages:" + its row identifier under its own guid and the suggested chat, not in `excluding`, and with a
// text unit. Each source carries the message's item, first text unit, message reference and time of change
// (the later of its edit and sending times). Then, for each two consecutive accepted messages that both gave
// passages, the last passage of the first and the first of the second joined by "\n" with both sources,
// when they have at most 480 characters together and the shorter at most 99.
//
// Throws the index store's error of a failed read; a failed chat-database read only leaves every suggestion
// without an entry.
std::optional<MessagePassageMap> messagePassages(const std::vector<Suggestion>& suggestions,
                                                 const ChatDatabase* database, IndexStore& store,
                                                 const std::unordered_set<std::int64_t>& excluding);

}  // namespace nimbret
