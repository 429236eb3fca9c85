#include "NimbretCore/recall/Search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"
#include "platform/database/DatabaseError.h"
#include "recall/RecallRunFixture.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> library = {
    {"Projects/harbour.txt",
     "The contractor will finish the zorbicle works of the eastern quay before the spring tides arrive, and "
     "the quillmarsh survey follows once the divers have checked the pilings. Every delivery goes in the "
     "ledger."},
    {"Projects/garden.txt",
     "Plant the tomatoes after the last frost and water the seedlings every morning until they flower. Note "
     "each watering in the ledger so that nobody drowns them over the long weekend."},
    {"Private/recipe.txt",
     "Simmer the lentils with cumin and garlic for forty minutes, then stir in the lemon juice at the end. "
     "The family ledger of recipes says a bay leaf helps as well."},
};

// The typed search over the indexer's index of `library` in the home folder, and a PDF, a note and a chat
// message recorded with their units embedded as the indexer embeds them.
class SearchTest : public testsupport::RecallRunFixture {
  protected:
    void SetUp() override {
        RecallRunFixture::SetUp();
        if (IsSkipped()) return;
        index(library);
        harbour = store->item(path("Projects/harbour.txt"))->id;
        garden = store->item(path("Projects/garden.txt"))->id;
        recipe = store->item(path("Private/recipe.txt"))->id;
        lease = add(item(path("Papers/lease.pdf"), ItemKind::pdf, ItemSource::file),
                    "The lease of the warehouse runs until March; the deposit is written in the ledger.");
        note = add(item("notes:A1", ItemKind::note, ItemSource::notes),
                   "Buy lentils, cumin and lemons; write the sums in the ledger.");
        message = add(item("messages:7", ItemKind::message, ItemSource::messages),
                      "Are we still meeting at the quay on Friday to go through the ledger?");
    }

    static Item item(std::string path, ItemKind kind, ItemSource source, double daysOld = 400) {
        Item out;
        out.path = std::move(path);
        out.kind = kind;
        out.source = source;
        out.title = out.path.substr(out.path.find_last_of("/:") + 1);
        out.modified = Date::now() - daysOld * 86400.0;
        out.created = out.modified;
        return out;
    }

    // Records `item` indexed with one text chunk of `text` and puts its vector in the vector index.
    std::int64_t add(const Item& item, const std::string& text) {
        const std::int64_t id = store->record(item, "s").id;
        std::vector<float> vector = embedder->embedDocuments({{item.title, text}}).front();
        const Unit unit{0, 0, UnitKind::text, Locator::chunk(0), text};
        const Unit stored = store->replaceUnits(id, item.title, {{unit, vector}}, "s").added.front();
        vectors->upsert(stored.id, UnitKind::text, std::span<const float>(vector));
        return id;
    }

    RecallResponse search(const std::string& text, std::int64_t limit = 20,
                          const SourceSettings& sources = {}) {
        return Search(recall).run(SearchRequest{text, limit, std::nullopt}, sources, Date::now());
    }

    static std::vector<std::int64_t> items(const RecallResponse& response) {
        std::vector<std::int64_t> out;
        for (const Suggestion& suggestion : response.suggestions) out.push_back(suggestion.item.id);
        return out;
    }

    std::int64_t harbour = 0, garden = 0, recipe = 0, lease = 0, note = 0, message = 0;
};

TEST_F(SearchTest, ADocumentsDistinctiveWordsFindItFirst) {
    const struct {
        std::string text;
        std::int64_t* first;
    } cases[] = {
        {"zorbicle quillmarsh", &harbour},
        {"the quillmarsh survey of the quay", &harbour},
        {"lentils with cumin and garlic", &recipe},
        {"warehouse lease deposit", &lease},
    };
    for (const auto& c : cases) {
        const RecallResponse response = search(c.text);
        ASSERT_FALSE(response.suggestions.empty()) << c.text;
        EXPECT_EQ(response.suggestions.front().item.id, *c.first) << c.text;
        EXPECT_EQ(response.timings, std::nullopt) << "the engine puts the timings in";
    }
}

TEST_F(SearchTest, ExcludedSourcesFoldersAndKindsNeverAppear) {
    // Every item holds the ledger, so each is found when nothing is excluded.
    const std::string text = "entries in the ledger";
    const auto all = items(search(text));
    for (std::int64_t id : {harbour, garden, recipe, lease, note, message})
        ASSERT_NE(std::find(all.begin(), all.end(), id), all.end()) << id;

    SourceSettings notesOff, messagesOff, bothOff, folders, kinds, everything;
    notesOff.notes = false;
    messagesOff.messages = false;
    bothOff.notes = bothOff.messages = false;
    // A folder given with its trailing slash and one without; "Pro" is no folder of "Projects".
    folders.excludes = {path("Projects") + "/", path("Private"), path("Pro")};
    kinds.excludedKinds = {ItemKind::pdf, ItemKind::note};
    everything = bothOff;
    everything.excludes = {path("Projects")};
    everything.excludedKinds = {ItemKind::pdf};
    const struct {
        const char* name;
        SourceSettings sources;
        std::vector<std::int64_t> left;
    } cases[] = {
        {"notes off", notesOff, {harbour, garden, recipe, lease, message}},
        {"messages off", messagesOff, {harbour, garden, recipe, lease, note}},
        {"both off", bothOff, {harbour, garden, recipe, lease}},
        {"folders", folders, {lease, note, message}},
        {"kinds", kinds, {harbour, garden, recipe, message}},
        {"everything", everything, {recipe}},
    };
    for (const auto& c : cases) {
        auto found = items(search(text, 20, c.sources));
        std::sort(found.begin(), found.end());
        auto left = c.left;
        std::sort(left.begin(), left.end());
        EXPECT_EQ(found, left) << c.name;
    }
}

TEST_F(SearchTest, AnEmptyTextIsAnsweredAtOnceWithTheEmptyResponseWithoutReadingTheIndex) {
    // With the item table gone every read of the store fails, so a search that read would fail.
    store->pool().write([](db::Connection& db) { db.execute("ALTER TABLE item RENAME TO item_gone"); });
    SourceSettings off;
    off.notes = off.messages = false;
    off.excludes = {home.string()};
    off.excludedKinds = {ItemKind::pdf};
    auto trace = std::make_shared<SearchTrace>();
    auto binding = SearchTrace::current.bind(trace);
    for (const std::string text : {"", "   ", " \n\t\r\n \u2028 "}) {
        EXPECT_EQ(search(text, 5, off), RecallResponse{}) << text;
    }
    EXPECT_EQ(trace->timings(), SearchTimings{});
    EXPECT_EQ(embedder->queryCalls, 0);
    // And a text to search fails with the store's error of its first exclusion read.
    EXPECT_THROW(search("ledger", 5, off), db::DatabaseError);
    EXPECT_EQ(embedder->queryCalls, 0);
}

TEST_F(SearchTest, ATextOfAtMostElevenCharactersOnceCleanedIsSearchedWithThePrefix) {
    // The dense text is the selection, so its length shows whether the prefix went before the text.
    const struct {
        std::string text;
        std::int64_t denseCharacters;
    } cases[] = {
        {"quillmarsh!", 15 + 11},            // 11 characters
        {"quillmarsh!!", 12},                // 12
        {"  quillmarsh!\n\n", 15 + 11},      // trimmed before counting
        {"\u00e9t\u00e9 quillma", 15 + 11},  // 11 characters in 13 bytes
        {"\u00e9t\u00e9 quillmar", 12},      // 12 characters
        {"quill   marsh", 15 + 11},          // 13 as typed, 11 once cleaned
        {"> quoted mail", 15 + 13},          // cleaned to nothing: the prefix goes before it as typed
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.text).query.denseCharacters, c.denseCharacters) << c.text;
    // Even one character makes a search.
    EXPECT_EQ(search("z").query.denseCharacters, 16);
}

TEST_F(SearchTest, OnlyTheFirst4000CharactersOfALongTextAreSearched) {
    // Rare terms come from the whole selection: the one inside the first 4000 characters counts, the one
    // after them does not. The filler's one-letter words are no candidates.
    const auto filler = [](std::size_t characters) {
        std::string out;
        while (out.size() < characters) out += "x ";
        return out;
    };
    const std::string text = filler(3980) + "zorbicle  " + filler(100) + "quillmarsh";
    ASSERT_EQ(text.size(), 4100u);
    EXPECT_EQ(search(text).query.rareTerms, std::vector<std::string>{"zorbicle"});
    EXPECT_EQ(search(text.substr(3900)).query.rareTerms,
              (std::vector<std::string>{"zorbicle", "quillmarsh"}));
}

TEST_F(SearchTest, TheLimitIsClampedToOneToTwenty) {
    for (int i = 0; i < 24; ++i)
        add(item(path("Inbox/ledger" + std::to_string(i) + ".txt"), ItemKind::document, ItemSource::file),
            "Ledger page " + std::to_string(i));
    const struct {
        std::int64_t limit;
        std::size_t count;
    } cases[] = {{0, 1},   {-7, 1},  {std::numeric_limits<std::int64_t>::min(), 1}, {1, 1}, {5, 5}, {20, 20},
                 {21, 20}, {50, 20}, {std::numeric_limits<std::int64_t>::max(), 20}};
    for (const auto& c : cases)
        EXPECT_EQ(search("ledger pages", c.limit).suggestions.size(), c.count) << c.limit;
}

TEST_F(SearchTest, OlderAndRecentItemsRankAlike) {
    const Item recent = item(path("Inbox/recent.txt"), ItemKind::document, ItemSource::file, 0.05);
    const Item old = item(path("Inbox/old.txt"), ItemKind::document, ItemSource::file, 700);
    const std::string text = "The tide tables for the estuary crossing.";
    const std::int64_t recentID = add(recent, text), oldID = add(old, text);
    const RecallResponse response = search("tide tables estuary crossing");
    std::optional<double> recentScore, oldScore;
    for (const Suggestion& suggestion : response.suggestions) {
        if (suggestion.item.id == recentID) recentScore = suggestion.score;
        if (suggestion.item.id == oldID) oldScore = suggestion.score;
    }
    ASSERT_TRUE(recentScore && oldScore);
    // Only their ranks in the fusion set them apart; the default recency would weigh the recent one 0.35.
    EXPECT_NEAR(*recentScore / *oldScore, 1.0, 0.05);
}

TEST_F(SearchTest, TheTypedSearchsPreparationIsAddedToTheBoundTrace) {
    auto trace = std::make_shared<SearchTrace>();
    {
        auto binding = SearchTrace::current.bind(trace);
        search("zorbicle quillmarsh");
    }
    EXPECT_GT(trace->timings().preparationMilliseconds, 0);
}

TEST_F(SearchTest, ACancelledSearchFailsWithoutStartingTheRecall) {
    // Cancelled before it starts.
    std::latch cancelled(1);
    auto early = spawn([&] {
        cancelled.wait();
        return search("zorbicle quillmarsh");
    });
    early.cancel();
    cancelled.count_down();
    EXPECT_THROW(early.value(), CancellationError);
    EXPECT_EQ(embedder->queryCalls, 0);

    // Cancelled while its exclusion reads wait for a reader: every reader of the store is held until the
    // cancellation has been asked for, so the reads complete and the check after them ends the search. A try
    // whose job noticed the cancellation before it read (it then added no preparation) is made again later,
    // with a longer wait, until a wait of over a minute has not been enough.
    SourceSettings notesOff;
    notesOff.notes = false;
    for (auto wait = 20ms;; wait *= 2) {
        std::latch held(5), release(1);
        std::vector<std::jthread> readers;
        for (int i = 0; i < 5; ++i) {
            readers.emplace_back([&] {
                store->pool().read([&](db::Connection&) {
                    held.count_down();
                    release.wait();
                });
            });
        }
        held.wait();
        auto trace = std::make_shared<SearchTrace>();
        auto binding = SearchTrace::current.bind(trace);
        std::latch started(1);
        auto job = spawn([&] {
            started.count_down();
            return search("zorbicle", 5, notesOff);
        });
        started.wait();
        std::this_thread::sleep_for(wait);
        job.cancel();
        release.count_down();
        EXPECT_THROW(job.value(), CancellationError);
        EXPECT_EQ(embedder->queryCalls, 0);
        if (trace->timings().preparationMilliseconds > 0 || wait > std::chrono::minutes(1)) {
            EXPECT_GT(trace->timings().preparationMilliseconds, 0);
            break;
        }
    }
}

}  // namespace
}  // namespace nimbret
