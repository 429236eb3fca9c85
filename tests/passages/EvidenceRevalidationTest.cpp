/*
 * Tests the two passes that check, just before suggestions are shown, that their evidence still
 * reads as it did when found: one against the chat database, the other against the indexed units.
 * A typical test indexes an item, builds a suggestion from its passages, confirms that the pass
 * keeps it, then changes one thing in the database, on disk or in the suggestion and expects it to
 * go. The confirmation matters, since without it a suggestion dropped for some unrelated reason
 * would look like success. Both fixtures wrap their pass in `keep`, which reads the never-shown
 * items afresh on each call.
 */
#include "NimbretCore/passages/EvidenceRevalidation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "MessageFixture.h"
#include "NimbretCore/passages/MessagePassages.h"
#include "NimbretCore/passages/PassageCutting.h"

namespace nimbret {
namespace {

using testsupport::fixtureTime;
using testsupport::suggestionOf;

// The last value is arbitrary here; text and sources are what the tests vary.
PassageEvidence evidenceOf(const Passage& passage) {
    return PassageEvidence{passage.text, passage.sources, 0.5};
}

// What a request leaves out, as recall passes it to the passes: the never-shown items it read and the items
// it excludes.
std::unordered_set<std::int64_t> leftOut(IndexStore& store,
                                         const std::unordered_set<std::int64_t>& excluding) {
    // A copy taken at call time, so a `setNeverShow` between two `keep` calls affects the second.
    std::unordered_set<std::int64_t> items = store.neverShown();
    items.insert(excluding.begin(), excluding.end());
    return items;
}

// Keeps the order, so a comparison checks the sequence as well as the members.
std::vector<std::int64_t> itemIDs(const std::vector<Suggestion>& suggestions) {
    std::vector<std::int64_t> ids;
    for (const Suggestion& suggestion : suggestions) ids.push_back(suggestion.item.id);
    return ids;
}

// Works on a real chat database: tests change rows through the writer's connection, and the pass
// reads them back through `reader`.
class MessageEvidenceTest : public testsupport::MessageFixture {
  protected:
    // The message passages of `item`'s suggestion, as the selector would show them.
    std::vector<Passage> passagesOf(const Item& item) {
        // `at` throws when the item has no passages, so a broken setup fails here and not in a
        // later check.
        return messagePassages({suggested(item)}, &reader.database(), store, {})->at(item.id);
    }

    std::vector<Suggestion> keep(std::vector<Suggestion> suggestions,
                                 const std::unordered_map<std::size_t, Item>& photos = {},
                                 const std::unordered_set<std::int64_t>& excluding = {}) {
        return keepingCurrentMessageEvidence(std::move(suggestions), photos, reader,
                                             leftOut(store, excluding));
    }

    // Changes the chat database only. The index store still holds what was indexed before, and
    // that gap is what these tests are about.
    void execute(const std::string& sql, const db::Arguments& arguments) {
        chat.connection().execute(sql, arguments);
    }

    // A photo in the Attachments folder beside the chat database, where the reader finds message photos.
    std::string attachment = [this] {
        // Runs as a member initializer, after the base fixture is built, so `folder` already
        // exists.
        const auto path = folder.path() / "Attachments" / "1.jpg";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "picture";
        return path.string();
    }();
};

TEST_F(MessageEvidenceTest, ChangedMessagesDropTheirSuggestions) {
    const auto edited = send("m-edited", "Meet at the station.", 0);
    const auto deleted = send("m-deleted", "Bring the tickets.", 3600);
    const auto retracted = send("m-retracted", "Call me later.", 7200);
    const auto unchanged = send("m-unchanged", "Parking is on level two.", 10800);
    std::vector<Suggestion> suggestions;
    for (const auto& [row, guid] :
         std::vector<std::pair<std::int64_t, std::string>>{{edited, "m-edited"},
                                                           {deleted, "m-deleted"},
                                                           {retracted, "m-retracted"},
                                                           {unchanged, "m-unchanged"}}) {
        const Item item = index(row, guid);
        suggestions.push_back(suggested(item, evidenceOf(passagesOf(item).front())));
    }
    // All four are kept at first, so the losses below come from the changes alone.
    ASSERT_EQ(keep(suggestions).size(), 4u);

    execute("UPDATE message SET text = 'Meet at the airport.', date_edited = ? WHERE ROWID = ?",
            {testsupport::storedNanoseconds(fixtureTime(60)), edited});
    execute("DELETE FROM chat_message_join WHERE message_id = ?", {deleted});
    execute("DELETE FROM message WHERE ROWID = ?", {deleted});
    // The text stays the same here, so the retraction time alone has to drop the suggestion.
    execute("UPDATE message SET date_retracted = 1 WHERE ROWID = ?", {retracted});
    EXPECT_EQ(itemIDs(keep(suggestions)), std::vector<std::int64_t>{suggestions[3].item.id});
}

TEST_F(MessageEvidenceTest, EditTimeAloneOrAShorterTextDropsTheEvidence) {
    const auto row = send("m-1", "See you at noon tomorrow.", 0);
    const Item item = index(row, "m-1");
    const Suggestion suggestion = suggested(item, evidenceOf(passagesOf(item).front()));

    // Same text, edited later: the source no longer shows the message as it is.
    execute("UPDATE message SET date_edited = ? WHERE ROWID = ?",
            {testsupport::storedNanoseconds(fixtureTime(30)), row});
    EXPECT_TRUE(keep({suggestion}).empty());

    // A range that the shorter text no longer holds is not read past its end.
    Suggestion moved = suggestion;
    // Brings the source's time in line with the edit, so the time check passes and the next change
    // tests the range by itself.
    moved.evidence->sources[0].modified = fixtureTime(30);
    EXPECT_EQ(keep({moved}).size(), 1u);
    // The text shrinks from 25 characters to 8 while `date_edited` stays at the matching time.
    execute("UPDATE message SET text = 'See you.' WHERE ROWID = ?", {row});
    EXPECT_TRUE(keep({moved}).empty());
}

TEST_F(MessageEvidenceTest, JoinedEvidenceNeedsBothMessagesAsShown) {
    const auto first = send("m-a", "Dinner?", 0);
    const auto second = send("m-b", "Sure, at eight.", 30);
    const Item firstItem = index(first, "m-a");
    index(second, "m-b");
    const std::vector<Passage> list = passagesOf(firstItem);
    // The last passage has to join both messages, otherwise the checks below would not test joined
    // evidence.
    ASSERT_EQ(list.back().sources.size(), 2u);
    const Suggestion joined = suggested(firstItem, evidenceOf(list.back()));
    EXPECT_EQ(keep({joined}).size(), 1u);

    // The same words with a plain space between the messages: evidence must match the joined text
    // exactly, separator included.
    Suggestion otherText = joined;
    otherText.evidence->text = "Dinner? Sure, at eight.";
    Suggestion swapped = joined;
    // The text is untouched, but the sources no longer follow the order in which the text was put
    // together.
    std::swap(swapped.evidence->sources[0], swapped.evidence->sources[1]);
    EXPECT_TRUE(keep({otherText, swapped}).empty());

    // Only the second message changes, and its edit time does not, so comparing the first message
    // or the times would miss it.
    execute("UPDATE message SET text = 'Sure, at nine.' WHERE ROWID = ?", {second});
    EXPECT_TRUE(keep({joined}).empty());
}

TEST_F(MessageEvidenceTest, MessagePhotosStayWhileTheirPictureDoes) {
    // A sending time whose Unix seconds do not give back the same time: the photo item's time has been
    // through the index store and must still match its message's.
    std::int64_t nanoseconds = testsupport::storedNanoseconds(fixtureTime(0)) + 123'456'789;
    std::int64_t row = 0;
    Date sent;
    // Tries sending times until one changes on its way through Unix seconds. Each round first
    // deletes the previous try, because message GUIDs are unique. The step of 1,000,003
    // nanoseconds shifts the fraction each time, and `nanoseconds` ends up holding the date that
    // was stored.
    do {
        chat.connection().execute("DELETE FROM chat_message_join");
        chat.connection().execute("DELETE FROM message");
        row = send("m-photo", "Look.", 0, {.date = nanoseconds += 1'000'003, .cacheHasAttachments = 1});
        sent = reader.database().message(row)->date;
    } while (Date::fromUnixSeconds(sent.unixSeconds()) == sent);
    chat.addAttachment(row, {.guid = "att-1", .filename = attachment, .mimeType = "image/jpeg"});
    const Item messageItem = index(row, "m-photo", sent);

    // The photo item starts as a copy of its message's item, so it keeps the message reference and
    // time. Its path ends in the attachment's GUID, which ties it to the row added above.
    Item photo = messageItem;
    photo.id = 0;
    photo.path += ":photo:att-1";
    photo.kind = ItemKind::image;
    photo.message->attachmentPath = attachment;
    store.record(photo, "photo-signature");
    // Read back to get the assigned ID and the time as the store returns it, which is the time
    // that has to match.
    photo = *store.item(photo.path);
    const Unit picture{0, photo.id, UnitKind::image, Locator::whole(), ""};
    // Same item and ID, but with a path that is not the attachment's.
    Item moved = photo;
    moved.message->attachmentPath = attachment + ".moved";

    // The photo as the suggestion's own item, and remembered for a suggestion rebuilt around its text.
    const std::vector<Suggestion> suggestions{suggestionOf(photo, picture), suggestionOf(moved, picture),
                                              suggested(messageItem), suggested(messageItem)};
    // The map's keys are positions in the list. Entries 2 and 3 are equal suggestions, so only the
    // remembered photo can separate them: 2 stays with the right path, and 3 goes with the moved
    // one.
    const auto result = keep(suggestions, {{2, photo}, {3, moved}});
    EXPECT_EQ(result, (std::vector<Suggestion>{suggestions[0], suggestions[2]}));

    // Never shown any more, its file gone, or its message edited since.
    store.setNeverShow(photo.id, true);
    EXPECT_TRUE(keep({suggestions[0]}).empty());
    store.setNeverShow(photo.id, false);
    std::filesystem::rename(attachment, attachment + ".away");
    EXPECT_TRUE(keep({suggestions[0]}).empty());
    std::filesystem::rename(attachment + ".away", attachment);
    EXPECT_EQ(keep({suggestions[0]}).size(), 1u);
    // Five seconds after sending; the picture itself is unchanged.
    execute("UPDATE message SET date_edited = ? WHERE ROWID = ?", {nanoseconds + 5'000'000'000, row});
    EXPECT_TRUE(keep({suggestions[0]}).empty());
}

TEST_F(MessageEvidenceTest, AnUnreadableChatDatabaseDropsOnlyMessageEvidence) {
    const auto row = send("m-1", "Hello there.", 0);
    const Item item = index(row, "m-1");
    const Suggestion message = suggested(item, evidenceOf(passagesOf(item).front()));
    // Starts from the stored message item and turns it into a file item by changing its source and
    // removing its message reference.
    Item file = testsupport::MessageFixture::store.item(item.path).value();
    file.id = 77;
    file.source = ItemSource::file;
    file.message.reset();
    // Its source has no message reference, so this pass keeps it without looking up the unit.
    const Suggestion unitEvidence =
        suggestionOf(file, {}, PassageEvidence{"x", {{77, 5, std::nullopt, {}, 0, 1}}, 1});
    const Suggestion none = suggestionOf(file, {});

    // The "absent" folder is never created, so there is no database to open. The pass must then
    // treat message evidence as unconfirmed and still return the others in order.
    const MessagesReader missing(URL::fileURL((folder.path() / "absent" / "chat.db").string()));
    const auto result = keepingCurrentMessageEvidence({message, unitEvidence, none}, {}, missing, {});
    EXPECT_EQ(result, (std::vector<Suggestion>{unitEvidence, none}));
}

// A file item with one text unit, and suggestions backed by passages of that unit.
class UnitEvidenceTest : public ::testing::Test {
  public:  // the table of changes below works on the fixture
    // `folder` comes before `store` because the store's file lies in it, and members are destroyed
    // in reverse, so the store goes first.
    testsupport::TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};
    // The emoji takes two UTF-16 units, at 34 and 35, but four UTF-8 bytes, so a range counted in
    // the wrong unit would select other text.
    const std::string text = "The boiler was serviced in March. \U0001F527 Next visit is due in autumn.";

    // Each item gets the same text, which lets a test point evidence at another item's unit
    // without changing the words. The result is read back from the store, so it carries the
    // assigned ID.
    Item record(const std::string& path, double modified) {
        Item item;
        item.path = path;
        item.title = path;
        item.modified = Date::fromUnixSeconds(modified);
        const std::int64_t id = store.record(item, "s").id;
        store.replaceUnits(id, path, {{Unit{0, 0, UnitKind::text, Locator::chunk(0), text}, {1.0f}}},
                           std::nullopt);
        return *store.item(path);
    }

    Unit unitOf(const Item& item) { return store.units(item.id).front().unit; }

    // The suggestion of `item` backed by its last passage, the sentence that begins with the emoji.
    Suggestion backed(const Item& item) {
        const Unit unit = unitOf(item);
        const std::vector<Passage> list = passages(unit.text, item, unit, std::nullopt, item.modified);
        return suggestionOf(item, unit, PassageEvidence{list.back().text, list.back().sources, 0.5});
    }

    std::vector<Suggestion> keep(const std::vector<Suggestion>& suggestions,
                                 const std::unordered_set<std::int64_t>& excluding = {}) {
        return keepingCurrentUnitEvidence(suggestions, store, leftOut(store, excluding));
    }

    void execute(const std::string& sql, const db::Arguments& arguments) {
        // Writes past the store's own methods, so a unit's text can change while its item's
        // modification time stays the same.
        store.pool().write([&](db::Connection& db) { db.execute(sql, arguments); });
    }
};

TEST_F(UnitEvidenceTest, DropsWhatNoLongerReadsAsShown) {
    struct Case {
        const char* name;
        // Gets the fixture, the item and the suggestion, so a case can alter either the stored
        // data or the evidence.
        std::function<void(UnitEvidenceTest&, const Item&, Suggestion&)> change;
        bool kept;
    };
    const Case cases[] = {
        {"unchanged", [](auto&, const Item&, Suggestion&) {}, true},
        {"unit text changed in place",
         [](UnitEvidenceTest& t, const Item& item, Suggestion&) {
             // Both words have six letters, so the range still fits and only comparing the text
             // can tell.
             t.execute("UPDATE unit SET text = replace(text, 'autumn', 'spring') WHERE item_id = ?",
                       {item.id});
         },
         false},
        {"unit text shorter than the range",
         [](UnitEvidenceTest& t, const Item& item, Suggestion&) {
             // Only 11 characters remain, while the passage began at 34.
             t.execute("UPDATE unit SET text = 'The boiler.' WHERE item_id = ?", {item.id});
         },
         false},
        {"unit deleted",
         [](UnitEvidenceTest& t, const Item& item, Suggestion&) {
             t.store.replaceUnits(item.id, item.title, {}, std::nullopt);
         },
         false},
        {"item modified again",
         [](UnitEvidenceTest& t, const Item& item, Suggestion&) {
             Item changed = item;
             changed.modified = item.modified + 60;
             t.store.record(changed, "s2");
         },
         false},
        {"item never shown",
         [](UnitEvidenceTest& t, const Item& item, Suggestion&) { t.store.setNeverShow(item.id, true); },
         false},
        {"source's unit belongs to another item",
         [](UnitEvidenceTest& t, const Item&, Suggestion& s) {
             // The other item's unit has identical text, so range and words still match; only the
             // unit's owner is wrong.
             s.evidence->sources[0].unitID = t.unitOf(t.record("/other.txt", 1000)).id;
         },
         false},
        {"range inside a surrogate pair",
         [](UnitEvidenceTest&, const Item&, Suggestion& s) {
             // Starting between the emoji's two units would select the same bytes.
             s.evidence->sources[0].utf16Location += 1;
             // The location moves from 34 to 35 and the length from 31 to 30, so the end stays at
             // 65.
             s.evidence->sources[0].utf16Length -= 1;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes from one case, such as a never-shown mark or the extra item, must not reach the
        // next.
        store.removeAll();
        const Item item = record("/home/a/boiler.txt", 1000);
        Suggestion suggestion = backed(item);
        // Makes sure the passage starts with the emoji, which the surrogate case depends on.
        ASSERT_EQ(suggestion.evidence->text, "\U0001F527 Next visit is due in autumn.");
        c.change(*this, item, suggestion);
        EXPECT_EQ(keep({suggestion}).size(), c.kept ? 1u : 0u);
    }
}

TEST_F(UnitEvidenceTest, ExclusionReachesEverySourceAndEveryPicture) {
    const Item boiler = record("/home/a/boiler.txt", 1000);
    const Item other = record("/home/a/other.txt", 1000);
    Suggestion borrowed = backed(boiler);
    borrowed.item = other;  // its evidence comes from another item
    const Suggestion picture = suggestionOf(record("/home/a/photo.jpg", 1000), {});
    MessageReference reference{4, "g-4", 1, std::nullopt, std::nullopt};
    // The source refers to a message, so its unit number 9 is not looked up here; only its item
    // matters to this pass.
    const Suggestion message =
        suggestionOf(other, {}, PassageEvidence{"hi", {{other.id, 9, reference, {}, 0, 2}}, 0.1});

    EXPECT_EQ(keep({borrowed, picture, message}), (std::vector<Suggestion>{borrowed, picture, message}));
    // `borrowed` goes although its own item is `other`, because its evidence comes from the
    // excluded one.
    EXPECT_EQ(keep({borrowed, picture, message}, {boiler.id}), (std::vector<Suggestion>{picture, message}));
    // A picture has no evidence, so its own item is what the exclusion has to match.
    EXPECT_EQ(keep({borrowed, picture, message}, {picture.item.id}),
              (std::vector<Suggestion>{borrowed, message}));
    // Now `borrowed` goes because of its own item, although its evidence comes from an item that
    // may still be shown.
    store.setNeverShow(other.id, true);
    EXPECT_EQ(keep({borrowed, picture, message}), (std::vector<Suggestion>{picture}));
}

}  // namespace
}  // namespace nimbret
