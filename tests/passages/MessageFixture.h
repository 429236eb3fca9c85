#pragma once

// A chat store and an index store in one temporary folder: messages are sent into the chat store and indexed
// as the messages scan and the indexer would, each with its thread text as its one text unit.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/records/Suggestion.h"
#include "NimbretCore/store/IndexStore.h"
#include "messages/ChatStore.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

inline constexpr std::int64_t fixtureBaseSeconds = 700'000'000;

inline Date fixtureTime(std::int64_t seconds) {
    return Date::sinceReferenceDate(static_cast<double>(fixtureBaseSeconds + seconds));
}

inline Suggestion suggestionOf(Item item, Unit unit, std::optional<PassageEvidence> evidence = std::nullopt) {
    Suggestion suggestion;
    suggestion.item = std::move(item);
    suggestion.unit = std::move(unit);
    suggestion.score = 0.5;
    suggestion.confidence = 0.5;
    suggestion.evidence = std::move(evidence);
    return suggestion;
}

class MessageFixture : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
    ChatStore chat{folder.path() / "chat.db"};
    IndexStore store{folder.url("index.sqlite")};
    MessagesReader reader{chat.url()};
    std::int64_t handle = chat.addHandle("+15550001");
    std::int64_t chatID = chat.addChat("chat-1", "+15550001");

    // Sends a message `seconds` after the base time (unless `row` has a date) into `chatID`; `row` gives the
    // other columns.
    std::int64_t send(const std::string& guid, std::optional<std::string> text, std::int64_t seconds,
                      MessageRow row = {}) {
        row.guid = guid;
        row.text = std::move(text);
        row.handleID = handle;
        if (!row.date) row.date = storedNanoseconds(fixtureTime(seconds));
        if (row.chats.empty()) row.chats = {chatID};
        return chat.addMessage(row);
    }

    // Records the message item of row `rowID` (changed at `modified`) and gives it its thread text unit.
    Item index(std::int64_t rowID, const std::string& guid, Date modified = fixtureTime(0)) {
        Item item;
        item.source = ItemSource::messages;
        item.path = "messages:" + std::to_string(rowID);
        item.kind = ItemKind::message;
        item.title = "+15550001";
        item.modified = modified;
        item.message = MessageReference{rowID, guid, chatID, std::nullopt, std::nullopt};
        const std::int64_t id = store.record(item, "signature").id;
        store.replaceUnits(
            id, item.title,
            {{Unit{0, 0, UnitKind::text, Locator::whole(), "Sender: thread of " + guid}, {1.0f}}},
            std::nullopt);
        return *store.item(item.path);
    }

    Unit textUnit(const Item& item) { return store.units(item.id).front().unit; }

    Suggestion suggested(const Item& item, std::optional<PassageEvidence> evidence = std::nullopt) {
        return suggestionOf(item, textUnit(item), std::move(evidence));
    }
};

}  // namespace nimbret::testsupport
