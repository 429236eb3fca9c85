/*
 * Runs the indexer's work on single items against a real store and checks the item state, units
 * and vectors it leaves behind. A typical test records a waiting item, lets an extraction written
 * in the test supply texts or pictures, calls the indexer, and reads the result back through
 * state, unitsOf and the vector count. The scripted embedder sits between extraction and storage:
 * it logs the documents it is given, and tests can change its vector length, vector count and
 * callback. An indexer receives the embedder on construction, so a test that swaps it does so
 * first.
 */
#include <gtest/gtest.h>

#include "indexing/IndexingFixture.h"
#include "messages/ChatStore.h"
#include "support/ImageFiles.h"
#include "support/PdfFiles.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::messageItem;
namespace fs = std::filesystem;

const std::string prose =
    "The quarterly budget review covers travel, equipment and the new office lease. "
    "Everyone should read the attached notes before the meeting on Thursday.";

Picture picture() {
    return std::make_shared<BitmapImage>(testsupport::bitmapOf(testsupport::makeRaster(300, 200)));
}

// Lets a test supply the result of the photo extraction, so that indexPhoto can run on an item
// whose picture file was never written.
class IndexerItemsTest : public testsupport::IndexingFixture {
  protected:
    // An indexer whose photos are extracted by `extraction`.
    std::shared_ptr<Indexer> photoIndexer(Indexer::PhotoExtraction extraction, SourceSettings settings = {}) {
        // Without an override of its own a test gets the temporary home, so a file scan walks the
        // test's folder and not the user's.
        if (!settings.homeOverride) settings.homeOverride = home.string();
        return std::make_shared<Indexer>(store, vectors, embedder, std::move(settings), std::nullopt,
                                         Indexer::ItemWalk{}, std::move(extraction), environment);
    }
};

TEST_F(IndexerItemsTest, AFolderOfDocumentsPdfsAndPicturesIsIndexedEndToEnd) {
    // Replaces the scripted embedder before makeIndexer passes `embedder` on; a later assignment
    // would not reach the indexer.
    embedder = std::make_shared<HashingEmbedder>(dimension);
    testsupport::writeFile(home / "notes/plan.txt", prose);
    testsupport::writeFile(
        home / "notes/agenda.md",
        std::string("# Agenda\n\nThe lease renewal and the equipment budget for next year."));
    fs::create_directories(home / "papers");
    fs::create_directories(home / "pictures");
    testsupport::writePdf(
        home / "papers/report.pdf",
        {testsupport::textPage(testsupport::wrapped(prose + " " + prose + " " + prose, 80))});
    testsupport::writePng(home / "pictures/photo.png", testsupport::makeRaster(400, 300));
    auto indexer = makeIndexer(homeSettings());
    // The four are plan.txt, agenda.md, report.pdf and photo.png; the folders around them do not
    // count.
    ASSERT_EQ(indexer->scanFiles(), 4);

    EXPECT_EQ(indexer->indexPending(), 4);
    // Summed over the items and compared with the vector index below: equal totals mean that no
    // unit lacks its vector and no vector is left without a unit.
    std::size_t units = 0;
    for (const auto& path : storedPaths()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(state(path), ItemState::indexed);
        auto stored = unitsOf(path);
        EXPECT_FALSE(stored.empty());
        units += stored.size();
        for (const auto& unit : stored) EXPECT_EQ(unit.vector.size(), std::size_t(dimension));
    }
    EXPECT_EQ(vectors->count(), units);
    EXPECT_FALSE(store->fullText("\"lease\"", 10).empty());
    // The picture, which the hashing embedder cannot embed, is found by its name.
    EXPECT_FALSE(store->fullText("\"photo\"", 10).empty());
    EXPECT_EQ(store->counts().waiting, 0);

    // Nothing waits any more, so a second run indexes no item and adds no second set of vectors.
    EXPECT_EQ(indexer->indexPending(), 0);
    EXPECT_EQ(vectors->count(), units);
}

// In each case something changes behind the indexer's back after the item was picked up. The first
// three leave the item waiting, so a later run can do it again with current data; the last has
// nothing left to read and ends unreadable. The cases share one store and one embedder, and
// therefore use different items.
TEST_F(IndexerItemsTest, StaleWorkLeavesTheStateItsChangeCallsFor) {
    fs::create_directories(folder / "Library/Messages");
    testsupport::ChatStore chats(folder / "Library/Messages/chat.db");
    const std::int64_t handle = chats.addHandle("alice@example.com");
    const std::int64_t chat = chats.addChat("chat-a", "alice@example.com");

    // Serves both as what a case measured and as what it expects. An empty state would mean that
    // the item is no longer stored.
    struct Outcome {
        std::optional<ItemState> state;
        std::size_t units;
        std::optional<std::string> signature;  // the stored one afterwards, when it matters
    };
    struct Case {
        const char* name;
        std::function<Outcome()> run;
        Outcome expected;
    };
    const Case cases[] = {
        {"settings updated during the embedding",
         [&] {
             testsupport::writeFile(home / "a.txt", prose);
             auto indexer = makeIndexer(homeSettings());
             indexer->scanFiles();
             index((home / "a.txt").string());  // the units of an earlier version
             Item item = *store->item((home / "a.txt").string());
             // The new signature puts the indexed item back to waiting. Without it indexDocument
             // would leave the item alone and the embedder callback would not run.
             store->record(item, "changed");
             // The settings are equal to the old ones, so the call to update is enough to make the
             // running work stale. The one unit expected afterwards is the earlier one, kept until
             // newer work succeeds.
             scripted->onDocuments = [&](const auto&) { indexer->update(homeSettings()); };
             indexer->indexDocument(item);
             // The callback refers to this lambda's local indexer and the embedder is used by the
             // following cases, so it must be cleared before returning.
             scripted->onDocuments = {};
             return Outcome{state(item.path), unitsOf(item.path).size(), std::nullopt};
         },
         {ItemState::waiting, 1, std::nullopt}},
        {"signature changed during the extraction",
         [&] {
             Item item = record(fileItem((home / "b.png").string(), ItemKind::image));
             auto indexer = photoIndexer([&](const Item& photo) {
                 // Runs in the middle of indexPhoto, after the item was handed over. The words
                 // extracted for the old signature must be dropped, hence 0 units, and "newer"
                 // must survive in the store.
                 store->record(photo, "newer");
                 return std::optional<Extraction>(Extraction{{{Locator::whole(), "words"}}, {}});
             });
             indexer->indexPhoto(item);
             return Outcome{state(item.path), unitsOf(item.path).size(),
                            store->waitingItem(item.id)->signature};
         },
         {ItemState::waiting, 0, "newer"}},
        {"photo replaced during its preparation",
         [&] {
             const fs::path file = home / "c.png";
             testsupport::writePng(file, testsupport::makeRaster(400, 300));
             auto indexer = photoIndexer([&](const Item&) {
                 // Another picture size gives the file new content while the words are still being
                 // prepared from the old one. The item was recorded by the scan with the old
                 // file's signature.
                 testsupport::writePng(file, testsupport::makeRaster(500, 400));
                 return std::optional<Extraction>(Extraction{{{Locator::whole(), "words"}}, {}});
             });
             indexer->scanFiles();
             Item item = *store->item(file.string());
             const std::string before = store->waitingItem(item.id)->signature;
             indexer->indexPhoto(item);
             auto after = store->waitingItem(item.id);
             // The store must now hold the signature of the new file, so that the next run works
             // from it. If the item no longer waits, `after` is empty and the state comparison in
             // the loop reports it.
             EXPECT_NE(after ? after->signature : "", before);
             return Outcome{state(item.path), unitsOf(item.path).size(), std::nullopt};
         },
         {ItemState::waiting, 0, std::nullopt}},
        {"message deleted from the chat database",
         [&] {
             const std::int64_t row = chats.addMessage(
                 {.guid = "g-1", .text = "see you at noon", .handleID = handle, .date = 0, .chats = {chat}});
             // Adding the message first gives a row number that did exist, and deleting it leaves
             // the item pointing at nothing.
             chats.connection().execute("DELETE FROM message WHERE ROWID = " + std::to_string(row));
             Item item = record(messageItem(row));
             // The signature has moved on here too, yet the missing row decides: waiting would
             // only repeat a read that finds nothing.
             store->record(item, "changed meanwhile");
             // Default settings and not homeSettings(), because a home override keeps the message
             // scan from running.
             auto indexer = makeIndexer(SourceSettings{}, {}, chats.url());
             indexer->indexMessages({item});
             return Outcome{state(item.path), unitsOf(item.path).size(), std::nullopt};
         },
         {ItemState::unreadable, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = c.run();
        EXPECT_EQ(outcome.state, c.expected.state);
        EXPECT_EQ(outcome.units, c.expected.units);
        // A signature is compared just for the case that names one; the others return none.
        if (c.expected.signature) {
            EXPECT_EQ(outcome.signature, c.expected.signature);
        }
    }
}

// Twenty texts make calls of 8, 8 and 4 documents. Text 8 is the first of the second call, so
// checking locator and text at each position also proves that the batches are joined in order.
TEST_F(IndexerItemsTest, TextsAreEmbeddedEightAtATimeUnderTheDocumentTitleAndKeepTheirOrder) {
    Extraction extraction;
    for (int i = 0; i < 20; ++i) extraction.texts.push_back({Locator::chunk(i), "text " + std::to_string(i)});
    Item item = record(fileItem((home / "Projects/Plan.png").string(), ItemKind::image));
    auto indexer = photoIndexer([&](const Item&) { return std::optional(extraction); });
    indexer->indexPhoto(item);

    std::vector<std::size_t> sizes;
    for (const auto& call : scripted->documentCalls()) {
        sizes.push_back(call.size());
        // The title is made of the file name and its direct folder, so Projects/Plan.png gives
        // "Plan.png (Projects)".
        for (const auto& document : call) EXPECT_EQ(document.title, "Plan.png (Projects)");
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
    auto units = unitsOf(item.path);
    // Stops the test here on a wrong count, since the loop below indexes 20 units without
    // checking.
    ASSERT_EQ(units.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(units[i].unit.locator, Locator::chunk(i));
        EXPECT_EQ(units[i].unit.text, "text " + std::to_string(i));
    }
    EXPECT_EQ(state(item.path), ItemState::indexed);
    EXPECT_EQ(vectors->count(), 20u);
}

// The same two pictures go through an embedder that takes images and one that does not. This
// changes the unit kind and what is embedded, while the stored text stays what was recognised,
// even when that is empty.
TEST_F(IndexerItemsTest, PicturesBecomeImageUnitsOrTheirTextsWhenTheEmbedderCannotSeeThem) {
    Extraction extraction;
    extraction.images.push_back({Locator::page(1), picture(), "receipt total"});
    extraction.images.push_back({Locator::page(2), picture(), ""});
    for (bool seesImages : {false, true}) {
        SCOPED_TRACE(seesImages ? "embeds pictures" : "embeds no pictures");
        // A new embedder for each round starts with an empty call log. `embedder` has to be set
        // along with `scripted`, as it is the one passed to the indexer.
        scripted = std::make_shared<testsupport::ScriptedEmbedder>(dimension, seesImages);
        embedder = scripted;
        Item item =
            record(fileItem((home / (seesImages ? "seen.png" : "unseen.png")).string(), ItemKind::image));
        photoIndexer([&](const Item&) { return std::optional(extraction); })->indexPhoto(item);

        auto units = unitsOf(item.path);
        ASSERT_EQ(units.size(), 2u);
        const UnitKind kind = seesImages ? UnitKind::image : UnitKind::text;
        // The store assigns the unit identifier, so it is copied from the result and the
        // comparison covers the other fields.
        EXPECT_EQ(units[0].unit, (Unit{units[0].unit.id, item.id, kind, Locator::page(1), "receipt total"}));
        EXPECT_EQ(units[1].unit, (Unit{units[1].unit.id, item.id, kind, Locator::page(2), ""}));
        if (!seesImages) {
            auto calls = scripted->documentCalls();
            ASSERT_EQ(calls.size(), 1u);  // all the pictures' texts in one call
            EXPECT_EQ(calls[0][0].text, "receipt total");
            EXPECT_EQ(calls[0][1].text, item.title);  // nothing recognised: the item's name stands in
        }
    }
}

// A vector of the wrong length, 9 or 7 values where the index holds 8, makes the whole item
// unreadable with no units. Too few vectors are no failure: with one vector for three texts, the
// item is indexed with the one unit that has a vector.
TEST_F(IndexerItemsTest, VectorsTheVectorIndexCannotHoldAreNeverWritten) {
    struct Case {
        const char* name;
        int length;
        std::size_t maxVectors;
        ItemState state;
        std::size_t units;
    };
    const Case cases[] = {
        {"one value too many", dimension + 1, SIZE_MAX, ItemState::unreadable, 0},
        {"one value too few", dimension - 1, SIZE_MAX, ItemState::unreadable, 0},
        {"fewer vectors than texts", dimension, 1, ItemState::indexed, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->length = c.length;
        scripted->maxVectors = c.maxVectors;
        Extraction extraction{
            {{Locator::chunk(0), "one"}, {Locator::chunk(1), "two"}, {Locator::chunk(2), "three"}}, {}};
        // The counter gives the cases the separate paths v1.png, v2.png and v3.png, so none finds
        // units of another.
        Item item = record(fileItem((home / ("v" + std::to_string(++n) + ".png")).string(), ItemKind::image));
        // Vectors stay in the index from case to case, so the growth is compared and not the
        // total.
        const std::size_t before = vectors->count();
        photoIndexer([&](const Item&) { return std::optional(extraction); })->indexPhoto(item);
        EXPECT_EQ(state(item.path), c.state);
        EXPECT_EQ(unitsOf(item.path).size(), c.units);
        EXPECT_EQ(vectors->count() - before, c.units);
    }
}

TEST_F(IndexerItemsTest, ItemsThatCannotOrMustNotBeIndexedNowAreLeftAsTheyShouldBe) {
    // Not waiting any more: nothing is read or written.
    testsupport::writeFile(home / "done.txt", prose);
    auto indexer = makeIndexer(homeSettings());
    indexer->scanFiles();
    // Marks the file indexed by hand; indexDocument must then return before it reaches the
    // embedder, whose log stays empty.
    index((home / "done.txt").string());
    indexer->indexDocument(*store->item((home / "done.txt").string()));
    EXPECT_TRUE(scripted->documentCalls().empty());

    // A file that cannot be read, and a note that no Notes scan finds, end unreadable without an error line.
    Item missing = record(fileItem((home / "gone.txt").string()));
    // Built by hand with a path that no scan has produced, so there is no note text to be found
    // for it.
    Item noteItem;
    noteItem.source = ItemSource::notes;
    noteItem.path = "notes:x";
    noteItem.kind = ItemKind::note;
    Item note = record(noteItem);
    indexer->indexDocument(missing);
    indexer->indexDocument(note);
    EXPECT_EQ(state(missing.path), ItemState::unreadable);
    EXPECT_EQ(state(note.path), ItemState::unreadable);
    EXPECT_TRUE(linesStartingWith("Couldn't index").empty());

    // Messages off: message items stay waiting, unread.
    auto off = makeIndexer(SourceSettings{.messages = false});
    Item message = record(messageItem(7));
    // Both entry points have to respect the setting. Staying waiting, and not unreadable, lets the
    // message be indexed once messages are switched on again.
    off->indexMessages({message});
    off->indexDocument(message);
    EXPECT_EQ(state(message.path), ItemState::waiting);
}

TEST(IndexerDocumentTitle, FilesNameTheirFolderOtherItemsTheirTitle) {
    struct Case {
        ItemSource source;
        std::string path;
        std::string expected;
    };
    // The title is "Plan" throughout, so the results differ by source and path alone. A file
    // directly under the root has "/" as its folder name.
    const Case cases[] = {
        {ItemSource::file, "/home/a/Projects/Plan", "Plan (Projects)"},
        {ItemSource::file, "/Plan", "Plan (/)"},
        {ItemSource::notes, "notes:1", "Plan"},
        {ItemSource::messages, "messages:1", "Plan"},
    };
    for (const auto& c : cases) {
        Item item;
        item.source = c.source;
        item.path = c.path;
        item.title = "Plan";
        EXPECT_EQ(Indexer::documentTitle(item), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace nimbret
