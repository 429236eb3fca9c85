/*
 * Tests the closing steps of a recall: picking a varied list, dropping repeated chat messages,
 * attaching evidence and assembling the response with its duration. The three fixtures build on
 * each other. The first makes suggestions in memory, the second stores the documents too, because
 * attaching evidence checks suggestions against the store, and the third prepares 60 scored
 * entries to test how many of them a response needs. Two properties of a Recall decide the path
 * its response takes: whether its embedder supports passage refinement, and whether it has a
 * messages reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <future>

#include "RecallFixture.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Job.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::messageItem;

class RecallSelectionTest : public testsupport::RecallFixture {
  protected:
    // Fills in just the ids that are 0, so a stored item or unit passes through unchanged. The
    // text goes into a unit made here; when the caller passes a unit with an id, the text argument
    // is ignored.
    Suggestion suggestion(Item item, double score, std::string text = "text", Unit unit = {}) {
        if (item.id == 0) item.id = ++lastID;
        // Item 3 gets unit 30. Keeping the two ids apart matters to the similarity tests, where
        // unit vectors are looked up by unit id and passage vectors by item id.
        if (unit.id == 0)
            unit = Unit{item.id * 10, item.id, UnitKind::text, Locator::chunk(0), std::move(text)};
        Suggestion out;
        out.item = std::move(item);
        out.unit = std::move(unit);
        out.score = score;
        return out;
    }
    std::vector<std::string> paths(const std::vector<Suggestion>& suggestions) {
        std::vector<std::string> out;
        for (const auto& s : suggestions) out.push_back(s.item.path);
        return out;
    }
    // GoogleTest builds a new fixture for each test, so the ids start at 1 there and stay distinct
    // across all the lists one test makes.
    std::int64_t lastID = 0;
};

TEST_F(RecallSelectionTest, OneFolderDoesNotFillTheList) {
    struct Case {
        const char* name;
        double diversity;
        std::vector<double> scores;  // of /a/1, /a/2 and /b/3
        std::int64_t limit;
        std::vector<std::string> chosen;
    };
    // The folder factor decides these cases. In the first, /a/2 falls to 0.95 * 0.85 = 0.8075,
    // below 0.9, so /b/3 goes second. At diversity 1, 0.99 * 0.85 = 0.8415 still beats 0.8, but
    // 0.9 * 0.85 = 0.765 does not. In the tie both values are 0.85 * 0.5, and the earlier
    // suggestion wins.
    const Case cases[] = {
        {"a used folder costs 0.85 of the value", 0.7, {1.0, 0.95, 0.9}, 2, {"/a/1", "/b/3"}},
        {"by score alone when diversity is 1", 1.0, {1.0, 0.99, 0.8}, 3, {"/a/1", "/a/2", "/b/3"}},
        {"the factor applies at diversity 1 too", 1.0, {1.0, 0.9, 0.8}, 3, {"/a/1", "/b/3", "/a/2"}},
        {"the earliest wins a tie", 1.0, {1.0, 0.5, 0.85 * 0.5}, 2, {"/a/1", "/a/2"}},
        {"nothing for limit 0", 0.7, {1.0, 0.9, 0.8}, 0, {}},
        {"nothing for a negative limit", 0.7, {1.0, 0.9, 0.8}, -1, {}},
        {"all when fewer than the limit", 0.7, {1.0, 0.9, 0.8}, 10, {"/a/1", "/b/3", "/a/2"}},
        {"every score 0 stays finite", 0.7, {0, 0, 0}, 3, {"/a/1", "/a/2", "/b/3"}},
    };
    for (const Case& c : cases) {
        // Diversity is a ranking setting of the Recall, not an argument of the selection, so each
        // case needs a Recall of its own. It is a named local because the Stages made from it work
        // on it.
        const Recall diverse = recall.rankingWith(RankingSettings{.diversity = c.diversity});
        const Recall::Stages diversifying(diverse);
        const std::vector<Suggestion> suggestions{suggestion(fileItem("/a/1"), c.scores[0]),
                                                  suggestion(fileItem("/a/2"), c.scores[1]),
                                                  suggestion(fileItem("/b/3"), c.scores[2])};
        // With both vector maps empty, each similarity is 0, which leaves the scores and the
        // folder factor to decide the order.
        EXPECT_EQ(paths(diversifying.diversified(suggestions, c.limit, {}, {})), c.chosen) << c.name;
    }
}

TEST_F(RecallSelectionTest, NotesHaveNoGroup) {
    Item first = fileItem("notes:1"), second = fileItem("notes:2");
    first.source = second.source = ItemSource::notes;
    const std::vector<Suggestion> suggestions{suggestion(first, 1.0), suggestion(second, 0.95),
                                              suggestion(fileItem("/b/3"), 0.9)};
    // The second note keeps its full 0.95 and stays ahead of 0.9. Were notes grouped like files of
    // one folder, it would drop to 0.8075 and /b/3 would take its place.
    EXPECT_EQ(paths(stages.diversified(suggestions, 2, {}, {})),
              (std::vector<std::string>{"notes:1", "notes:2"}));
    // Messages of one chat share theirs.
    const std::vector<Suggestion> chat{suggestion(messageItem(1), 1.0), suggestion(messageItem(2), 0.95),
                                       suggestion(fileItem("/b/3"), 0.9)};
    // The second message counts as 0.95 * 0.85 = 0.8075 because its chat is already used, so the
    // file at 0.9 overtakes it.
    EXPECT_EQ(paths(stages.diversified(chat, 2, {}, {})), (std::vector<std::string>{"messages:1", "/b/3"}));
}

TEST_F(RecallSelectionTest, SimilarityToWhatWasChosenLowersTheValue) {
    const std::vector<Suggestion> suggestions{suggestion(fileItem("/a/1"), 1.0),
                                              suggestion(fileItem("/b/2"), 0.95),
                                              suggestion(fileItem("/c/3"), 0.9)};
    // The names refer to the elements of the vector, not to copies, so the ids used as map keys
    // below are those of the suggestions being ranked.
    const auto& [a, b, c] = std::tie(suggestions[0], suggestions[1], suggestions[2]);
    // b repeats a's unit; c's passage is unlike a's.
    const Recall::Stages::VectorMap units{{a.unit.id, {1, 0}}, {b.unit.id, {1, 0}}, {c.unit.id, {1, 0}}};
    // Keyed by item id, unlike the unit vectors. c's unit vector equals a's, so c can win only if
    // its passage vector replaces it: the product with a is then 0 instead of 1.
    const Recall::Stages::VectorMap passages{{c.item.id, {0, 1}}};
    // b has the higher score, 0.95 against 0.9, but its product with a is 1 and c's is 0. The
    // three folders differ, so the folder factor plays no part.
    EXPECT_EQ(paths(stages.diversified(suggestions, 2, units, passages)),
              (std::vector<std::string>{"/a/1", "/c/3"}));
    // Without vectors only the scores count.
    EXPECT_EQ(paths(stages.diversified(suggestions, 2, {}, {})), (std::vector<std::string>{"/a/1", "/b/2"}));

    struct Case {
        const char* name;
        Recall::Stages::VectorMap units, passages;
        double similarity;
    };
    // Similarity is the plain dot product, with no scaling to unit length: 0.5 * 4 + 2 * 1 = 4.
    // The cached passage {1, 1} replaces a's unit vector and gives 4 + 1 = 5. With lengths 3 and 2
    // the extra component is left out, so 1 + 2 = 3.
    const Case cases[] = {
        {"stored unit vectors", {{a.unit.id, {0.5f, 2}}, {b.unit.id, {4, 1}}}, {}, 4},
        {"a cached passage vector comes first",
         {{a.unit.id, {0.5f, 2}}, {b.unit.id, {4, 1}}},
         {{a.item.id, {1, 1}}},
         5},
        {"over the shorter length", {{a.unit.id, {1, 2, 3}}, {b.unit.id, {1, 1}}}, {}, 3},
        {"0 when one has no vector", {{a.unit.id, {1, 2}}}, {}, 0},
        {"a negative product", {{a.unit.id, {1, 0}}, {b.unit.id, {-1, 0}}}, {}, -1},
    };
    for (const Case& k : cases)
        EXPECT_DOUBLE_EQ(Recall::Stages::similarity(a, b, k.units, k.passages), k.similarity) << k.name;
    // A negative similarity to every chosen one raises the value.
    const std::vector<Suggestion> opposite{suggestion(fileItem("/a/1"), 1.0),
                                           suggestion(fileItem("/b/2"), 0.5),
                                           suggestion(fileItem("/c/3"), 0.55)};
    // Against /a/1 the products are -1 for /b/2 and 0 for /c/3. The highest similarity to the
    // chosen ones must therefore not start from 0: that would level both at 0, and /c/3 would win
    // with 0.55 over 0.5.
    const Recall::Stages::VectorMap signs{
        {opposite[0].unit.id, {1}}, {opposite[1].unit.id, {-1}}, {opposite[2].unit.id, {0}}};
    EXPECT_EQ(paths(stages.diversified(opposite, 2, signs, {})), (std::vector<std::string>{"/a/1", "/b/2"}));
}

TEST_F(RecallSelectionTest, RepeatedChatMessagesAreDropped) {
    // Same text as the first message but a different chat id, which is enough to keep it.
    Item otherChat = messageItem(3);
    otherChat.message->chatID = 99;
    // Its two suggestions below share a chat and an empty text, yet both stay, because the
    // comparison covers text units alone.
    Item photo = messageItem(4, ":photo:1");
    const std::vector<Suggestion> suggestions{
        suggestion(messageItem(1), 0.9, "see you at 5"),
        suggestion(messageItem(2), 0.8, "see you at 5"),  // same chat, same text
        suggestion(otherChat, 0.7, "see you at 5"),       // another chat
        suggestion(messageItem(5), 0.6, "see you at 6"),  // another text
        suggestion(photo, 0.5, "", Unit{77, 4, UnitKind::image, Locator::whole(), ""}),
        suggestion(photo, 0.4, "", Unit{78, 4, UnitKind::image, Locator::whole(), ""}),  // not a text unit
        suggestion(fileItem("/d/a.txt"), 0.3, "see you at 5"),
        suggestion(fileItem("/d/b.txt"), 0.2, "see you at 5"),  // no message reference
    };
    // The first of the repeats stays, so with a list sorted by score the best one survives. The
    // order of the rest is unchanged.
    EXPECT_EQ(paths(Recall::Stages::withoutRepeatedMessages(suggestions)),
              (std::vector<std::string>{"messages:1", "messages:3", "messages:5", "messages:4:photo:1",
                                        "messages:4:photo:1", "/d/a.txt", "/d/b.txt"}));
}

TEST_F(RecallSelectionTest, WholeUnitEvidenceForCurrentSuggestions) {
    const auto units = [&](const Item& item, const Unit& unit) { return add(item, {unit}).front(); };
    const Unit documentUnit = units(fileItem("/d/notes.txt"), textUnit("Caf\u00e9 \U0001F600 notes"));
    // Read back from the store to have the id and the modification date as stored, which the
    // evidence's source must repeat.
    const Item document = *store->item("/d/notes.txt");
    const Unit pictureUnit = units(fileItem("/d/p.png", ItemKind::image), textUnit("words in the picture"));
    const Unit imageUnit =
        units(fileItem("/d/q.pdf", ItemKind::pdf), RecallFixture::imageUnit(Locator::page(1)));
    const Unit emptyUnit = units(fileItem("/d/empty.txt"), textUnit(""));
    const Unit hiddenUnit = units(fileItem("/d/hidden.txt"), textUnit("hidden"));
    // Set after the item was stored and before the evidence step, so the step has to look at the
    // store's present state to drop it.
    store->setNeverShow(hiddenUnit.itemID, true);

    std::vector<Suggestion> suggestions;
    for (const Unit* unit : {&documentUnit, &pictureUnit, &imageUnit, &emptyUnit, &hiddenUnit}) {
        // The item is fetched again by id, so that each suggestion matches the store when it is
        // made. A suggestion that differs from its stored item would be dropped before its
        // evidence could be checked.
        const Item item = store->items(std::vector<std::int64_t>{unit->itemID}).at(unit->itemID);
        Suggestion s = suggestion(item, 1.0, "", *unit);
        s.features.cosine = 0.42;
        suggestions.push_back(s);
    }
    const auto kept = stages.withWholeUnitEvidence(suggestions);
    // Having no evidence is no reason to be dropped: the picture, the PDF page and the empty file
    // stay in the list. The hidden item is the one that goes.
    EXPECT_EQ(paths(kept),
              (std::vector<std::string>{"/d/notes.txt", "/d/p.png", "/d/q.pdf", "/d/empty.txt"}));
    ASSERT_TRUE(kept[0].evidence);
    EXPECT_EQ(kept[0].evidence->text, documentUnit.text);
    EXPECT_EQ(kept[0].evidence->cosine, 0.42);
    ASSERT_EQ(kept[0].evidence->sources.size(), 1u);
    const auto& source = kept[0].evidence->sources[0];
    EXPECT_EQ(source.itemID, document.id);
    EXPECT_EQ(source.unitID, documentUnit.id);
    EXPECT_EQ(source.message, std::nullopt);
    EXPECT_EQ(source.modified, document.modified);
    EXPECT_EQ(source.utf16Location, 0);
    // Four units for the word with the accent, one space, two for the emoji, one space and five
    // for the last word make 13. Counting code points would give 12, and UTF-8 bytes 16.
    EXPECT_EQ(source.utf16Length, 13);  // the emoji takes two UTF-16 units
    // A picture's words, an image unit and an empty text carry none.
    for (std::size_t i = 1; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].evidence, std::nullopt) << kept[i].item.path;

    // An item changed since it was suggested is dropped; at most 24 go on.
    store->touch("/d/notes.txt", Date::fromUnixSeconds(5000));
    store->record(
        [&] {
            Item renamed = document;
            renamed.title = "renamed";
            return renamed;
        }(),
        "s");
    EXPECT_EQ(paths(stages.withWholeUnitEvidence(suggestions)).front(), "/d/p.png");
    // Thirty copies of one suggestion come back as 24, which also shows that this step caps the
    // list without removing duplicates.
    std::vector<Suggestion> many(30, suggestions[1]);
    EXPECT_EQ(stages.withWholeUnitEvidence(many).size(), 24u);
}

// The hashing embedder without passage refinement.
class WholeUnitEmbedder : public Embedder {
  public:
    // This answer sends a response down the whole-unit path. Text embedding is forwarded to the
    // hashing embedder, so queries and documents still get real vectors.
    bool supportsPassageRefinement() const override { return false; }
    std::string modelID() const override { return base.modelID(); }
    int dimension() const override { return base.dimension(); }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        return base.embedQueries(queries);
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        return base.embedDocuments(documents);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        return base.embedImages(images);
    }

  private:
    HashingEmbedder base{8};
};

class RecallResponseTest : public RecallSelectionTest {
  protected:
    // Suggestions of stored documents, each with its stored unit.
    std::vector<Suggestion> stored(const std::vector<std::pair<std::string, std::string>>& documents) {
        // Each item is read back after storing, since the evidence step drops suggestions that
        // differ from the store. Scores fall by 0.1 from 1, so the argument order is the ranking:
        // three documents get 1, 0.9 and 0.8.
        std::vector<Suggestion> out;
        double score = 1;
        for (const auto& [path, text] : documents) {
            const Unit unit = addText(fileItem(path), text);
            out.push_back(suggestion(*store->item(path), score, "", unit));
            score -= 0.1;
        }
        return out;
    }
    // The start time is taken from the manual clock when this is called. A test that checks the
    // duration must therefore call it first and advance the clock afterwards.
    Recall::Ending ending(std::int64_t limit) {
        Recall::Ending run;
        run.limit = limit;
        run.query.dense = "gasket order";
        run.query.rareTerms = {"gasket"};
        run.queryVector = embedder->embedQueries({run.query.dense}).front();
        run.started = clock.now();
        return run;
    }

    // A Recall measures against this clock when it is passed in its options. The tests that leave
    // it out do not check the duration.
    ManualClock clock;
};

TEST_F(RecallResponseTest, WithoutRefinementWholeUnitsAreTheEvidence) {
    const Recall whole(store, vectors, std::make_shared<WholeUnitEmbedder>(), {.clock = &clock});
    auto suggestions = stored({{"/a/gasket.txt", "the gasket order"},
                               {"/a/flange.txt", "a flange order"},
                               {"/b/other.txt", "other words"}});
    // Hidden after the suggestions were made, so the response itself has to leave the item out.
    store->setNeverShow(suggestions[1].item.id, true);
    const Recall::Ending run = ending(5);
    clock.advance(std::chrono::milliseconds(1500));
    const auto response = Recall::Stages(whole).respond(suggestions, run);
    EXPECT_EQ(paths(response.suggestions), (std::vector<std::string>{"/a/gasket.txt", "/b/other.txt"}));
    for (const auto& s : response.suggestions) {
        ASSERT_TRUE(s.evidence) << s.item.path;
        EXPECT_EQ(s.evidence->text, s.unit.text);
    }
    // A second run is built just for its query; its later start time has no effect on the summary.
    EXPECT_EQ(response.query, ending(5).query.summary());
    // The duration since the run's start, on the recall's continuous clock.
    EXPECT_EQ(response.milliseconds, 1500);
    EXPECT_EQ(response.timings, std::nullopt);

    // Limit 0: no suggestions, and still the summary and the duration.
    const Recall::Ending empty = ending(0);
    clock.advance(std::chrono::microseconds(250));
    const auto none = Recall::Stages(whole).respond(suggestions, empty);
    EXPECT_TRUE(none.suggestions.empty());
    EXPECT_EQ(none.query.rareTerms, std::vector<std::string>{"gasket"});
    // 250 microseconds come out as 0.25, so the duration keeps fractions of a millisecond. The
    // earlier 1500 do not count, because this run started after that advance.
    EXPECT_EQ(none.milliseconds, 0.25);
}

TEST_F(RecallResponseTest, PassageRefinementFillsInTheEvidence) {
    const auto suggestions = stored({{"/a/gasket.txt", "the gasket order for the pump"}});
    const auto response = stages.respond(suggestions, ending(5));
    ASSERT_EQ(response.suggestions.size(), 1u);
    ASSERT_TRUE(response.suggestions[0].evidence);
    EXPECT_EQ(response.suggestions[0].evidence->sources.front().unitID, suggestions[0].unit.id);
    // The chosen passage's vector is cached for the next diversity step.
    EXPECT_EQ(recall.passages()->cachedVectors(response.suggestions).size(), 1u);
}

TEST_F(RecallResponseTest, RepeatedMessagesAreDroppedOnlyWithoutAReader) {
    std::vector<Suggestion> suggestions;
    // Both rows have the same text and score, and the first one stored is the one expected to
    // survive.
    for (std::int64_t row : {1, 2}) {
        const Unit unit = addText(messageItem(row), "see you at 5");
        suggestions.push_back(suggestion(*store->item("messages:" + std::to_string(row)), 1.0, "", unit));
    }
    const Recall whole(store, vectors, std::make_shared<WholeUnitEmbedder>(), {});
    EXPECT_EQ(paths(Recall::Stages(whole).respond(suggestions, ending(5)).suggestions),
              std::vector<std::string>{"messages:1"});
    // A reader tells the two apart by their threads.
    const Recall reading(store, vectors, std::make_shared<WholeUnitEmbedder>(),
                         {.messages = std::make_shared<MessagesReader>(folder.url("chat.db"))});
    // Giving the Recall a reader is what turns the dropping off; this test writes nothing to
    // chat.db.
    EXPECT_EQ(paths(Recall::Stages(reading).respond(suggestions, ending(5)).suggestions),
              (std::vector<std::string>{"messages:1", "messages:2"}));
}

// Scored entries of 60 stored items, best first: ten chat messages of one chat with one text (nine of them
// repeats), a picture's words, then documents about gaskets in seven folders.
class RecallRespondableTest : public RecallResponseTest {
  protected:
    RecallRespondableTest() {
        // Entries 0 to 9 are the messages, 10 is the picture and 11 to 59 are the documents.
        // Scores run from 1.00 down to 0.41, so the list is already best first, as a count taken
        // from its front requires. The numbers in the text make each document's passages distinct.
        for (int n = 0; n < 60; ++n) {
            const Item item = n < 10 ? messageItem(n + 1)
                              : n == 10
                                  ? fileItem("/p/scan.png", ItemKind::image)
                                  : fileItem("/d" + std::to_string(n % 7) + "/" + std::to_string(n) + ".txt");
            const std::string text = n < 10 ? "see you at the gasket shop"
                                            : "The gasket order " + std::to_string(n) +
                                                  " is late.\nThe pump waits for flange " +
                                                  std::to_string(n * 7) + ".\nCall the supplier about part " +
                                                  std::to_string(n * 13) + ".";
            const Unit unit = addText(item, text);
            Recall::Scored entry;
            entry.candidate = Recall::Candidate{*store->item(item.path), unit, 0.05, 0};
            entry.score = 1.0 - n / 100.0;
            entry.features.cosine = 0.3;
            entry.matched = n % 2 ? std::optional<std::string>("gasket") : std::nullopt;
            entry.confidence = 0.5;
            scored.push_back(entry);
        }
    }
    std::vector<Recall::Scored> scored;
};

TEST_F(RecallRespondableTest, CountsTheEntriesTheResponseRefines) {
    const Recall whole(store, vectors, std::make_shared<WholeUnitEmbedder>(), {});
    const Recall reading(store, vectors, embedder,
                         {.messages = std::make_shared<MessagesReader>(folder.url("chat.db"))});
    const std::vector<Recall::Scored> first30(scored.begin(), scored.begin() + 30);
    struct Case {
        const char* name;
        const Recall* recall;
        const std::vector<Recall::Scored>* scored;
        std::size_t respondable;
    };
    // In the first case entry 0 counts and entries 1 to 9 are repeats, so 47 more are needed to
    // reach 48: entries 10 to 56. That makes 48 + 9 = 57 entries from the front. With a reader the
    // repeats count too, and 48 entries suffice.
    const Case cases[] = {
        {"48 refined, the nine repeats not counted", &recall, &scored, 57},
        {"a reader tells the repeats apart: the first 48", &reading, &scored, 48},
        {"fewer than 48: all of them", &recall, &first30, 30},
        {"without refinement: all of them", &whole, &scored, 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Recall::Stages(*c.recall).respondable(*c.scored), c.respondable) << c.name;
}

TEST_F(RecallRespondableTest, TheResponseOfTheRespondableEntriesIsTheWholeResponse) {
    // The limit of 24 is well below the 48 entries refined, so the selection has a real choice to
    // make, and cutting the list too short could change the result.
    Recall::Ending run = ending(24);
    run.question = Question{{Question::Kind::number}, {"flange"}};
    const auto whole = [&](const Recall& over) {
        return Recall::Stages(over).respond(
            Recall::Stages::suggestions(scored, run.query, run.question, Trigger::ambient), run);
    };
    // Takes just the front part of the list that respondable() counts, then goes through the same
    // two steps as the full run. An equal result shows that the entries left out could not have
    // changed the response.
    const auto respondable = [&](const Recall& over) {
        const std::vector<Recall::Scored> used(
            scored.begin(),
            scored.begin() + static_cast<std::ptrdiff_t>(Recall::Stages(over).respondable(scored)));
        return Recall::Stages(over).respond(
            Recall::Stages::suggestions(used, run.query, run.question, Trigger::ambient, true), run);
    };
    const auto expected = whole(recall);
    // Compares the suggestions and not the whole responses, whose durations may differ between two
    // runs. The second run uses the same Recall, so it may find passage vectors cached by the
    // first and must still choose the same.
    EXPECT_EQ(respondable(recall).suggestions, expected.suggestions);
    ASSERT_EQ(expected.suggestions.size(), 24u);
    // The picture passes refinement with its own snippet; a document shows its passage and its line.
    const auto picture = std::find_if(expected.suggestions.begin(), expected.suggestions.end(),
                                      [](const Suggestion& s) { return s.item.kind == ItemKind::image; });
    ASSERT_NE(picture, expected.suggestions.end());
    EXPECT_EQ(picture->snippet, Recall::Stages::snippet(picture->unit.text, std::nullopt));
    const Suggestion& document = expected.suggestions.back();
    ASSERT_TRUE(document.evidence);
    EXPECT_EQ(document.snippet, document.evidence->text);
    EXPECT_NE(document.line, std::nullopt);
}

TEST_F(RecallResponseTest, ACancelledRunEndsBeforeTheResponse) {
    const Recall whole(store, vectors, std::make_shared<WholeUnitEmbedder>(), {});
    const auto suggestions = stored({{"/a/gasket.txt", "the gasket order"}});
    const auto run = ending(5);
    std::promise<void> cancelled;
    // The job waits for the promise before it calls respond(), and the promise is set after
    // cancel(). The request is therefore in place when respond() starts; without this order the
    // short response could finish first and nothing would be thrown.
    auto job = spawn([&] {
        cancelled.get_future().wait();
        return Recall::Stages(whole).respond(suggestions, run);
    });
    job.cancel();
    cancelled.set_value();
    // The exception is raised inside the job and reaches the test through value().
    EXPECT_THROW(job.value(), CancellationError);
}

}  // namespace
}  // namespace nimbret
