/*
 * Drives photo indexing with a scripted extraction and embedder, watching how the indexer writes
 * one photo while it prepares the next. indexPhoto takes the photo to write and, optionally, the
 * one to prepare ahead; preparedPhotoID names the photo whose preparation is held. A run started
 * by indexPending chains these steps in batch order. The fixture notes each path whose extraction
 * is asked for, so tests can tell work that was done from work that was skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "indexing/IndexingFixture.h"
#include "platform/concurrency/JobContext.h"
#include "support/PdfFiles.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using namespace std::chrono_literals;

Extraction onePicture() {
    Extraction extraction;
    extraction.images.push_back(
        {Locator::whole(),
         std::make_shared<BitmapImage>(testsupport::bitmapOf(testsupport::makeRaster(300, 200))), "sign"});
    return extraction;
}

class IndexerPhotosTest : public testsupport::IndexingFixture {
  protected:
    IndexerPhotosTest() {
        // The base fixture's embedder takes no images, so one that does replaces it; this must
        // happen before photoIndexer hands `embedder` to an indexer.
        scripted = std::make_shared<testsupport::ScriptedEmbedder>(dimension, true);
        embedder = scripted;
    }
    // An indexer whose photos come from `extraction`, which also notes the order it was asked in.
    std::shared_ptr<Indexer> photoIndexer(Indexer::PhotoExtraction extraction = {},
                                          SourceSettings settings = {}) {
        if (!settings.homeOverride) settings.homeOverride = home.string();
        if (!extraction) extraction = [](const Item&) { return std::optional(onePicture()); };
        auto noting = [this, extraction = std::move(extraction)](const Item& item) {
            {
                // The lock covers only the note, not the extraction, which may wait, sleep or call
                // back into the indexer.
                std::lock_guard lock(mutex);
                asked.push_back(item.path);
            }
            return extraction(item);
        };
        return std::make_shared<Indexer>(store, vectors, embedder, std::move(settings), std::nullopt,
                                         Indexer::ItemWalk{}, noting, environment);
    }
    Item photo(const std::string& name, double modified = 1000) {
        return record(fileItem((home / name).string(), ItemKind::image, modified));
    }
    std::vector<std::string> askedPaths() {
        std::lock_guard lock(mutex);
        return asked;
    }

    std::mutex mutex;
    std::vector<std::string> asked;  // guarded by mutex
};

TEST_F(IndexerPhotosTest, EachPhotoPreparesTheNextWhileItIsWritten) {
    Item a = photo("a.png", 3000), b = photo("b.png", 2000), c = photo("c.png", 1000);
    auto indexer = photoIndexer();

    indexer->indexPhoto(a, b);
    EXPECT_EQ(state(a.path), ItemState::indexed);
    EXPECT_EQ(indexer->preparedPhotoID(), b.id);
    // Another photo than the prepared one: that preparation is dropped, and b stays waiting.
    indexer->indexPhoto(c, std::nullopt);
    EXPECT_EQ(indexer->preparedPhotoID(), std::nullopt);
    EXPECT_EQ(state(c.path), ItemState::indexed);
    EXPECT_EQ(state(b.path), ItemState::waiting);

    // In a run, each of three photos is prepared once, in batch order, the next one ahead.
    Item d = photo("d.png", 900), e = photo("e.png", 800);
    asked.clear();
    // b, dropped above, is prepared afresh: the newest goes first, so the modified times 2000, 900
    // and 800 give the order b, d, e.
    EXPECT_EQ(indexer->indexPending(), 3);
    EXPECT_EQ(askedPaths(), (std::vector<std::string>{b.path, d.path, e.path}));
    for (const Item& item : {b, d, e}) {
        auto units = unitsOf(item.path);
        ASSERT_EQ(units.size(), 1u) << item.path;
        EXPECT_EQ(units[0].unit.kind, UnitKind::image);
    }
    EXPECT_EQ(indexer->preparedPhotoID(), std::nullopt);  // none survives the run
}

TEST_F(IndexerPhotosTest, APhotoThatIsNoLongerWantedGetsNoPreparation) {
    SourceSettings settings;
    settings.excludes = {(home / "private").string()};
    auto indexer = photoIndexer({}, settings);
    Item kept = photo("a.png");
    Item excluded = photo("private/b.png");
    Item done = photo("done.png");
    // An item already marked as failed is no longer waiting, so indexPhoto leaves it alone and
    // doesn't ask for its extraction.
    store->markFailed(done.id, std::nullopt);

    indexer->indexPhoto(kept, excluded);
    EXPECT_EQ(state(kept.path), ItemState::indexed);
    EXPECT_EQ(state(excluded.path), std::nullopt);  // removed when its preparation would have started
    EXPECT_EQ(indexer->preparedPhotoID(), std::nullopt);
    indexer->indexPhoto(done);
    EXPECT_EQ(state(done.path), ItemState::unreadable);
    EXPECT_EQ(askedPaths(), (std::vector<std::string>{kept.path}));
}

TEST_F(IndexerPhotosTest, APreparationEndsInTheStateItsOutcomeCallsFor) {
    // Declared ahead of the cases because the second one's extraction captures it by reference and
    // reads it only when called, by which time the loop has set it.
    std::shared_ptr<Indexer> indexer;
    struct Case {
        const char* name;
        Indexer::PhotoExtraction extraction;
        std::optional<std::string> error;  // what indexPhoto throws
        ItemState state;
    };
    const Case cases[] = {
        {"no extraction", [](const Item&) { return std::optional<Extraction>(); }, std::nullopt,
         ItemState::unreadable},
        {"settings updated meanwhile",
         [&](const Item&) {
             // Even unchanged settings raise the revision, and that is enough to cancel work begun
             // under the old one; the picture returned afterwards is discarded and the photo stays
             // waiting.
             indexer->update(indexer->settings());
             // The update cancelled this preparation.
             EXPECT_TRUE(isCancelled());
             return std::optional(onePicture());
         },
         std::nullopt, ItemState::waiting},
        {"over the time limit",
         [&](const Item&) {
             // The clock may only move once the limit is asleep on it, or the advance would pass
             // unnoticed; 121 seconds then exceed the 120 allowed.
             clock.waitForSleepers(1);  // the preparation's own limit
             clock.advance(121s);
             while (!isCancelled()) std::this_thread::sleep_for(1ms);
             return std::optional(onePicture());
         },
         "Timed out after 120s", ItemState::waiting},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Item item = photo("p" + std::to_string(++n) + ".png");
        indexer = photoIndexer(c.extraction);
        std::optional<std::string> error;
        try {
            indexer->indexPhoto(item);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        // Only the time limit surfaces as an exception; an extraction without a result and a
        // cancelled one end quietly, each in its own state.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(state(item.path), c.state);
        EXPECT_TRUE(unitsOf(item.path).empty());
        EXPECT_EQ(indexer->preparedPhotoID(), std::nullopt);
    }
    // indexPhoto reports through its exception and the item's state; it writes no log line here,
    // not even for the timeout.
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace nimbret
