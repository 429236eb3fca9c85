/*
 * Checks which chat messages become passages for a suggested message. A test writes rows into the
 * fixture's chat database with `send`, ties them to store items with `index`, and asks
 * `messagePassages` for the suggestions' threads. The answer is a map from the suggested item's
 * identifier to its passages: the single messages in order of time, then the joins of neighbours.
 * A row has to be sent before it is indexed, since `index` takes the row number that `send`
 * returns.
 */
#include "NimbretCore/passages/MessagePassages.h"

#include <gtest/gtest.h>

#include <string>

#include "MessageFixture.h"

namespace nimbret {
namespace {

using testsupport::fixtureTime;
using testsupport::suggestionOf;

// Counts from the same zero as the times given to `send`, so a message sent at -1800 is expected
// to carry `at(-1800)`.
Date at(std::int64_t seconds) {
    return fixtureTime(seconds);
}

class MessagePassagesTest : public testsupport::MessageFixture {
  protected:
    // Keeps the optional, so that a test can tell no answer at all from an answer without entries.
    // Reads both the fixture's chat database and its store, so an unindexed message stays out of
    // the result.
    std::optional<MessagePassageMap> passagesFor(const std::vector<Suggestion>& suggestions,
                                                 const std::unordered_set<std::int64_t>& excluding = {}) {
        return messagePassages(suggestions, &reader.database(), store, excluding);
    }
};

std::vector<std::string> texts(const std::vector<Passage>& list) {
    std::vector<std::string> result;
    for (const Passage& passage : list) result.push_back(passage.text);
    return result;
}

TEST_F(MessagePassagesTest, UsesTheMessagesWithinHalfAnHourAndJoinsShortNeighbours) {
    // 1860 seconds is 31 minutes before the anchor and falls outside; the next message, at exactly
    // 1800, still counts, so the window includes its edge.
    const auto early = send("m-early", "Too early to count.", -1860);
    const auto edge = send("m-edge", "Exactly half an hour.", -1800, {.isFromMe = 1});
    const auto anchor = send("m-anchor", "Dinner at eight?", 0);
    const auto edited =
        send("m-edited", "Make it nine.", 60, {.dateEdited = testsupport::storedNanoseconds(at(90))});
    // The early message is indexed as well, so only its time can keep it out.
    for (const auto& [row, guid] : std::vector<std::pair<std::int64_t, std::string>>{
             {early, "m-early"}, {edge, "m-edge"}, {edited, "m-edited"}}) {
        index(row, guid);
    }
    const Item anchorItem = index(anchor, "m-anchor");

    const auto result = passagesFor({suggested(anchorItem)});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    const std::vector<Passage>& list = result->at(anchorItem.id);
    // Three single passages come first, then the two joins. The first message being sent by the
    // user does not set it apart from the others.
    EXPECT_EQ(texts(list),
              (std::vector<std::string>{"Exactly half an hour.", "Dinner at eight?", "Make it nine.",
                                        "Exactly half an hour.\nDinner at eight?",
                                        "Dinner at eight?\nMake it nine."}));

    // Each cut passage names its own message, item and text unit, with the message's time of change.
    const std::int64_t rows[] = {edge, anchor, edited};
    // The last message was sent at 60 but edited at 90, and the time of the edit is the one that
    // counts.
    const Date changed[] = {at(-1800), at(0), at(90)};
    for (std::size_t i = 0; i < 3; ++i) {
        const Item item = *store.item("messages:" + std::to_string(rows[i]));
        ASSERT_EQ(list[i].sources.size(), 1u);
        const PassageEvidence::Source& source = list[i].sources[0];
        EXPECT_EQ(list[i].item, item);
        EXPECT_EQ(list[i].unit, textUnit(item));
        EXPECT_EQ(source.itemID, item.id);
        EXPECT_EQ(source.unitID, textUnit(item).id);
        EXPECT_EQ(source.message, item.message);
        EXPECT_EQ(source.modified, changed[i]);
        EXPECT_EQ(source.utf16Location, 0);
        // `size()` counts bytes, which equals the UTF-16 length only because these texts are
        // ASCII.
        EXPECT_EQ(source.utf16Length, static_cast<std::int64_t>(list[i].text.size()));
    }
    // A join keeps the first message's item and both sources, in order.
    const Passage& join = list[4];
    EXPECT_EQ(join.item, list[1].item);
    ASSERT_EQ(join.sources.size(), 2u);
    EXPECT_EQ(join.sources[0], list[1].sources[0]);
    EXPECT_EQ(join.sources[1], list[2].sources[0]);
}

// All the neighbours lie within 50 seconds of the anchor, so the window excludes none of them and
// each has a reason of its own to be missing.
TEST_F(MessagePassagesTest, LeavesOutNeighboursThatCannotBeShown) {
    const auto retracted = send("m-retracted", "Retracted words.", -50, {.dateRetracted = 1});
    const auto reaction = send("m-reaction", "Loved a message.", -40, {.associatedMessageType = 2000});
    const auto groupEvent = send("m-event", "Named the chat.", -30, {.itemType = 2});
    send("m-unindexed", "Never indexed.", -20);
    const auto reused = send("m-reused", "Row of another message.", -10);
    const auto anchor = send("m-anchor", "Where is the key?", 0);
    const auto hidden = send("m-hidden", "Never shown item.", 10);
    const auto reply = send("m-reply", "Under the mat.", 20);
    index(retracted, "m-retracted");
    index(reaction, "m-reaction");
    index(groupEvent, "m-event");
    // The row now holds the message `m-reused`, while the index still names another guid for it.
    // The row number alone is not enough to show its text.
    index(reused, "m-old-guid");
    const Item hiddenItem = index(hidden, "m-hidden");
    index(reply, "m-reply");
    const Item anchorItem = index(anchor, "m-anchor");

    const auto result = passagesFor({suggested(anchorItem)}, {hiddenItem.id});
    ASSERT_TRUE(result);
    // The hidden message was sent between these two, yet they are joined: neighbours are paired
    // after the excluded ones are gone.
    EXPECT_EQ(texts(result->at(anchorItem.id)),
              (std::vector<std::string>{"Where is the key?", "Under the mat.",
                                        "Where is the key?\nUnder the mat."}));
}

TEST_F(MessagePassagesTest, JoinsOnlyShortNeighboursWithinTheWindow) {
    struct Case {
        std::size_t first, second;
        bool joined;
    };
    // 99 beside 300 joins and 100 beside 100 does not, so one of the two must be under 100
    // characters. That alone is not enough: 40 beside 450 would make 491 with the line feed, and
    // stays apart.
    const Case cases[] = {
        {12, 14, true}, {99, 300, true}, {200, 150, false}, {450, 40, false}, {100, 100, false}};
    std::int64_t seconds = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " and " + std::to_string(c.second));
        const std::string first(c.first, 'a'), second(c.second, 'b');
        const std::string guid = "m-" + std::to_string(seconds);
        // Each pair an hour apart, so no pair sees another's messages.
        const auto a = send(guid + "-a", first, seconds);
        const auto b = send(guid + "-b", second, seconds + 1);
        const Item anchorItem = index(a, guid + "-a");
        index(b, guid + "-b");
        seconds += 3600;

        // `const auto` copies the list, which therefore outlives the temporary map it is read
        // from.
        const auto list = passagesFor({suggested(anchorItem)})->at(anchorItem.id);
        std::vector<std::string> expected{first, second};
        if (c.joined) expected.push_back(first + "\n" + second);
        EXPECT_EQ(texts(list), expected);
    }
}

TEST_F(MessagePassagesTest, GivesNoEntryWhereTheMessageNoLongerMatches) {
    const auto kept = send("m-kept", "Still here.", 0);
    const auto retracted = send("m-gone", "Taken back.", 10, {.dateRetracted = 1});
    const auto reused = send("m-new", "A newer message in an old row.", 20);
    const Item keptItem = index(kept, "m-kept");
    const Item retractedItem = index(retracted, "m-gone");
    const Item reusedItem = index(reused, "m-old");
    // The altered copies get identifiers of their own; otherwise an entry for them would hide
    // under the kept item's key.
    Item vanished = keptItem;
    vanished.id = 999;
    vanished.message->rowID = 12345;
    Item otherChat = keptItem;
    otherChat.id = 998;
    // Row and guid still match here, so the chat alone rules the item out.
    otherChat.message->chatID = chatID + 1;

    const auto result = passagesFor({suggested(keptItem), suggested(retractedItem), suggested(reusedItem),
                                     suggestionOf(vanished, textUnit(keptItem)),
                                     suggestionOf(otherChat, textUnit(keptItem))});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 1u);
    EXPECT_TRUE(result->contains(keptItem.id));
}

TEST_F(MessagePassagesTest, PhotosWithTheirThreadTextAreMessageSuggestions) {
    const auto row = send("m-photo", "Look at this view.", 0);
    const Item messageItem = index(row, "m-photo");
    Item photo = messageItem;
    // Cleared before recording, so that the photo takes its identifier from the store instead of
    // keeping the message's; the changed path makes it a separate item.
    photo.id = 0;
    photo.path += ":photo:att-1";
    photo.kind = ItemKind::image;
    photo.message->attachmentPath = "/home/a/Library/Messages/Attachments/1.jpg";
    photo.id = store.record(photo, "photo-signature").id;
    const Unit threadUnit{501, photo.id, UnitKind::text, Locator::chunk(0), "Sender: Look at this view."};
    const Unit pictureUnit{502, photo.id, UnitKind::image, Locator::whole(), ""};
    // Also a text unit of the photo, but chunk 1: only the text in chunk 0 counts as the thread's.
    const Unit otherText{503, photo.id, UnitKind::text, Locator::chunk(1), "recognised text"};

    EXPECT_TRUE(isMessageTextSuggestion(suggestionOf(photo, threadUnit)));
    EXPECT_FALSE(isMessageTextSuggestion(suggestionOf(photo, pictureUnit)));
    EXPECT_FALSE(isMessageTextSuggestion(suggestionOf(photo, otherText)));

    const auto result = passagesFor({suggestionOf(photo, threadUnit), suggestionOf(photo, pictureUnit)});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    // The passages come from the message's own text item.
    const auto& list = result->at(photo.id);
    // Two suggestions of one photo share one entry, under the photo's identifier though the
    // passage names the message's item.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].item, messageItem);
    EXPECT_EQ(list[0].text, "Look at this view.");
}

TEST_F(MessagePassagesTest, WithoutAReadableChatDatabase) {
    const auto row = send("m-1", "Hello there.", 0);
    const Item item = index(row, "m-1");
    // A null database gives no answer at all, while one that cannot be opened, as below, gives an
    // empty map.
    EXPECT_EQ(messagePassages({suggested(item)}, nullptr, store, {}), std::nullopt);

    const ChatDatabase missing(URL::fileURL((folder.path() / "absent" / "chat.db").string()));
    const auto result = messagePassages({suggested(item)}, &missing, store, {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(messageThreads({suggested(item)}, missing).empty());
}

}  // namespace
}  // namespace nimbret
