/*
 * Checks how ranked suggestions are rebuilt around the passage that best fits a query. The
 * selector cuts each suggestion's text into candidates, embeds those its cache lacks, takes the
 * closest one as evidence, scales the score by it, drops repeats and finally runs the revalidation
 * passes. The embedders here count calls or give chosen cosines, and the recording passes keep
 * everything, so each step can be watched alone. The selector's cache and the counters last for a
 * whole test, so a later request in the same test sees what earlier ones left behind.
 */
#include "NimbretCore/passages/PassageSelector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <stop_token>
#include <string>

#include "NimbretCore/EmbeddingScheduler.h"
#include "messages/ChatStore.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::TemporaryFolder;

// Passes through to another embedder and counts the passage calls and documents; `onCall` runs before each
// call.
class CountingEmbedder final : public Embedder {
  public:
    explicit CountingEmbedder(std::shared_ptr<const Embedder> base) : base_(std::move(base)) {}

    // Mutable because the embedder's methods are const, and atomic so that the counts hold when
    // calls arrive from another thread.
    mutable std::atomic<int> calls = 0;
    mutable std::atomic<int> documents = 0;
    // Runs inside the request, after the candidates are chosen and before their vectors exist,
    // which lets a test change the world halfway through. Set it before calling `select`.
    std::function<void()> onCall;
    // Vectors dropped from the end of every answer.
    std::size_t shortBy = 0;

    std::string modelID() const override { return base_->modelID(); }
    int dimension() const override { return base_->dimension(); }
    bool supportsImages() const override { return false; }
    // Queries are passed on uncounted, so a test can embed its query through this object without
    // disturbing the numbers it checks.
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& q) const override {
        return base_->embedQueries(q);
    }
    std::vector<std::vector<float>> embedDocuments(const std::vector<EmbeddingDocument>& d) const override {
        return base_->embedDocuments(d);
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<EmbeddingDocument>& d) const override {
        if (onCall) onCall();
        ++calls;
        documents += static_cast<int>(d.size());
        auto vectors = base_->embedPassages(d);
        // The smaller of the two is subtracted, as the sizes are unsigned: dropping 1 from an
        // empty answer would otherwise wrap round to a huge size.
        vectors.resize(vectors.size() - std::min(shortBy, vectors.size()));
        return vectors;
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& i) const override {
        return base_->embedImages(i);
    }

  private:
    std::shared_ptr<const Embedder> base_;
};

// Gives each passage text a chosen cosine with the query {1, 0}; unknown texts get cosine 0.
class ScriptedEmbedder final : public Embedder {
  public:
    // The key is the exact passage text. A join needs an entry of its own, with the line feed in
    // it, or it counts as unknown.
    std::map<std::string, double> cosines;

    std::string modelID() const override { return "scripted"; }
    int dimension() const override { return 2; }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& q) const override {
        return std::vector<std::vector<float>>(q.size(), {1, 0});
    }
    // `embedPassages` is not overridden, so the scripted cosines take effect because the base
    // class's version leads here.
    std::vector<std::vector<float>> embedDocuments(const std::vector<EmbeddingDocument>& d) const override {
        std::vector<std::vector<float>> vectors;
        for (const EmbeddingDocument& document : d) {
            auto found = cosines.find(document.text);
            const double c = found == cosines.end() ? 0 : found->second;
            // The second component makes the length 1, so the dot product with {1, 0} is the
            // cosine itself: 0.6 gives {0.6, 0.8} and a product of 0.6. The chosen value must lie
            // between -1 and 1, or the root is not a number.
            vectors.push_back({static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))});
        }
        return vectors;
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& i) const override {
        return std::vector<std::vector<float>>(i.size(), {0, 0});
    }
};

// Revalidation passes that keep everything and count their calls.
struct RecordingRevalidation {
    // Shared pointers, because the passes are copied into the selector: the copies count into the
    // same integers that the test reads.
    std::shared_ptr<int> messagePasses = std::make_shared<int>(0);
    std::shared_ptr<int> unitPasses = std::make_shared<int>(0);

    PassageSelector::Revalidation passes() const {
        // The message pass comes first and the unit pass second. Both hand back the list they were
        // given, so whatever is missing from a result was dropped by the selector itself.
        return {
            [count = messagePasses](std::vector<Suggestion> s, const std::unordered_map<std::size_t, Item>&,
                                    const MessagesReader&, const std::unordered_set<std::int64_t>&) {
                ++*count;
                return s;
            },
            [count = unitPasses](std::vector<Suggestion> s, IndexStore&,
                                 const std::unordered_set<std::int64_t>&) {
                ++*count;
                return s;
            }};
    }
};

class PassageSelectorTest : public ::testing::Test {
  protected:
    // The order of these members matters. The store opens a file in the folder, the selector takes
    // its passes from `revalidation`, and `counting` wraps `hashing`, so each has to be built
    // after what it uses. Destruction runs the other way and closes the store before the folder
    // goes.
    TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};
    RecordingRevalidation revalidation;
    PassageSelector selector{revalidation.passes()};
    std::shared_ptr<HashingEmbedder> hashing = std::make_shared<HashingEmbedder>(256);
    std::shared_ptr<CountingEmbedder> counting = std::make_shared<CountingEmbedder>(hashing);
    // Gives every stored item a path of its own. `stored` reads its item back by path, so two
    // items under one path could not be told apart.
    std::int64_t nextPath = 0;

    // Records a document item titled `title` with one text unit and reads both back as the store has them.
    // With `secondText`, the item has a second text unit.
    Suggestion stored(const std::string& text, const std::string& title = "Notes", double score = 0.5,
                      double unitCosine = 0.5, const std::optional<std::string>& secondText = std::nullopt) {
        Item item;
        item.source = ItemSource::file;
        item.path = "/home/user/doc-" + std::to_string(nextPath++) + ".txt";
        item.kind = ItemKind::document;
        item.title = title;
        item.modified = Date::sinceReferenceDate(700'000'000);
        const std::int64_t id = store.record(item, "signature").id;
        // The unit's identifiers are zero here and are read back below. The one-component vector
        // does not match the embedder's 256; the unit's cosine that the tests rely on is written
        // into `features.cosine` by hand.
        std::vector<IndexStore::UnitVector> units{
            {Unit{0, 0, UnitKind::text, Locator::chunk(0), text}, {1.0f}}};
        if (secondText) units.push_back({Unit{0, 0, UnitKind::text, Locator::chunk(1), *secondText}, {1.0f}});
        store.replaceUnits(id, title, units, std::nullopt);
        Suggestion suggestion;
        suggestion.item = *store.item(item.path);
        // The suggestion always speaks of the first unit. A second one is only in the store, and a
        // test that wants it has to fetch it.
        suggestion.unit = store.units(id).front().unit;
        suggestion.reason = "Related";
        suggestion.snippet = text.substr(0, 20);
        suggestion.score = score;
        suggestion.confidence = score;
        suggestion.features.cosine = unitCosine;
        return suggestion;
    }

    // A suggestion that is not in the store: its evidence is never checked against it here.
    Suggestion unstored(std::int64_t id, const std::string& text, ItemKind kind = ItemKind::document,
                        UnitKind unitKind = UnitKind::text, double score = 0.5) {
        Suggestion suggestion;
        suggestion.item.id = id;
        suggestion.item.kind = kind;
        suggestion.item.title = "Title";
        // The unit's identifier is ten times the item's, so item 3 has unit 30 and a mix-up of the
        // two shows in a comparison.
        suggestion.unit = Unit{id * 10, id, unitKind, Locator::chunk(0), text};
        suggestion.score = score;
        suggestion.confidence = score;
        suggestion.features.cosine = 0.5;
        return suggestion;
    }

    std::vector<Suggestion> select(const std::vector<Suggestion>& suggestions, const std::string& query,
                                   const Embedder& embedder,
                                   const std::unordered_set<std::int64_t>& excluded = {},
                                   const std::optional<Question>& question = std::nullopt) {
        // The query goes through the same embedder as the passages, since vectors of different
        // embedders cannot be compared. The null pointer stands for the messages reader, which
        // these suggestions do not need.
        const std::vector<float> vector = embedder.embedQueries({query}).front();
        return selector.select(suggestions, vector, embedder, store, nullptr, excluded, question, {});
    }
    std::vector<Suggestion> select(const std::vector<Suggestion>& suggestions, const std::string& query) {
        return select(suggestions, query, *counting);
    }
};

// Three one-sentence paragraphs: five candidates (three pieces, two joins); the one at `answer` holds the
// query's words.
std::string threeParagraphs(int n, int answer) {
    // The number in each sentence keeps the texts of different suggestions apart. Equal texts
    // under one title would count as one document and spoil the expected totals. `answer` has to
    // be 0, 1 or 2.
    std::string paragraphs[3] = {"Gardening notes about tulips and roses number " + std::to_string(n) + ".",
                                 "Invoice for the plumber and the kitchen tiles " + std::to_string(n) + ".",
                                 "Weekly choir rehearsal moved to the chapel " + std::to_string(n) + "."};
    paragraphs[answer] = "The harbour ferry timetable changed " + std::to_string(n) + ".";
    return paragraphs[0] + "\n" + paragraphs[1] + "\n" + paragraphs[2];
}

TEST_F(PassageSelectorTest, RebuildsEverySuggestionAroundThePassageWithTheQueryWords) {
    std::vector<Suggestion> suggestions;
    // The scores fall from 1.00 to 0.53 without ties, so the result keeps the order of the input
    // and the two lists can be compared by index. The unit cosine of 0.1 lies below what the
    // answering passage reaches.
    for (int n = 0; n < 48; ++n)
        suggestions.push_back(stored(threeParagraphs(n, n % 3), "Doc", 1.0 - n / 100.0, 0.1));

    const auto result = select(suggestions, "harbour ferry timetable");

    ASSERT_EQ(result.size(), 48u);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const Suggestion& rebuilt = result[i];
        const Suggestion& received = suggestions[i];  // the order of the scores is unchanged
        const std::string answer = "The harbour ferry timetable changed " + std::to_string(i) + ".";
        ASSERT_TRUE(rebuilt.evidence) << i;
        EXPECT_EQ(rebuilt.evidence->text, answer);
        EXPECT_EQ(rebuilt.snippet, answer);
        EXPECT_EQ(rebuilt.item, received.item);
        EXPECT_EQ(rebuilt.unit, received.unit);
        EXPECT_EQ(rebuilt.reason, received.reason);
        ASSERT_EQ(rebuilt.evidence->sources.size(), 1u);
        const PassageEvidence::Source& source = rebuilt.evidence->sources[0];
        // UTF-16 offsets can index this string of bytes only because the text is ASCII.
        EXPECT_EQ(received.unit.text.substr(static_cast<std::size_t>(source.utf16Location),
                                            static_cast<std::size_t>(source.utf16Length)),
                  answer);
        EXPECT_EQ(source.unitID, received.unit.id);
        EXPECT_EQ(source.modified, received.item.modified);
        EXPECT_GT(rebuilt.evidence->cosine, 0.5);
        // The passage is closer than the unit was: support 1, score unchanged.
        EXPECT_DOUBLE_EQ(rebuilt.score, received.score);
    }
    // 48 × 5 candidates, taken first, last, middle in turns: the 144 pieces fill the request, the joins wait.
    EXPECT_EQ(counting->documents, 144);
    // 144 documents in 18 calls make 8 documents a call.
    EXPECT_EQ(counting->calls, 18);
    EXPECT_EQ(*revalidation.messagePasses, 0);
    EXPECT_EQ(*revalidation.unitPasses, 1);

    // The same passages again come from the cache.
    const auto again = select(suggestions, "harbour ferry timetable");
    // The count stands still, so the second request embedded nothing.
    EXPECT_EQ(counting->calls, 18);
    EXPECT_EQ(again, result);
    const auto cached = selector.cachedVectors(result);
    ASSERT_EQ(cached.size(), 48u);
    // The title is embedded along with the text, so it belongs to what identifies a cached
    // document. Asking `hashing` directly leaves the counters alone.
    EXPECT_EQ(cached.at(result[0].item.id), hashing->embedPassages({{"Doc", result[0].evidence->text}})[0]);
}

TEST_F(PassageSelectorTest, PastTheDocumentLimitAPassageOfADocumentChosenAlreadyIsStillScored) {
    // With a limit of 3, the first round takes one piece from each suggestion and uses up the
    // allowance. The third suggestion's last piece equals the first one's opening piece, and both
    // have the same title, so its vector is there already and costs nothing. The second
    // suggestion's sentence about the ferry is a new document and comes too late.
    PassageSelector capped{revalidation.passes(), 3};
    const std::string answer = "The harbour ferry timetable changed 1.";
    // The first pieces fill the limit of 3; the third text's last piece is the first text's first one.
    const std::vector<Suggestion> suggestions{
        unstored(1, answer + "\nInvoice for the plumber and the kitchen tiles 1.\nChoir rehearsal moved 1."),
        unstored(2, threeParagraphs(2, 1)),
        unstored(3, "Gardening notes about tulips and roses 3.\nInvoice for the plumber 3.\n" + answer),
    };
    const std::vector<float> query = counting->embedQueries({"harbour ferry timetable"}).front();

    const auto result = capped.select(suggestions, query, *counting, store, nullptr, {}, std::nullopt, {});

    EXPECT_EQ(counting->documents, 3);
    // Compared by item and not by position: all three start with the score 0.5, and scaling by
    // their passages may change the order.
    std::map<std::int64_t, std::string> evidence;
    for (const Suggestion& suggestion : result) {
        ASSERT_TRUE(suggestion.evidence);
        evidence[suggestion.item.id] = suggestion.evidence->text;
    }
    EXPECT_EQ(evidence,
              (std::map<std::int64_t, std::string>{
                  {1, answer}, {2, "Gardening notes about tulips and roses number 2."}, {3, answer}}));
    const Suggestion& third =
        *std::find_if(result.begin(), result.end(), [](const Suggestion& s) { return s.item.id == 3; });
    ASSERT_EQ(third.evidence->sources.size(), 1u);
    // The vector was embedded for the first text, but the evidence names the third suggestion's
    // own unit and the place of the passage within it, which is the very end of its text.
    EXPECT_EQ(third.evidence->sources[0].unitID, 30);
    EXPECT_EQ(third.evidence->sources[0].utf16Location,
              static_cast<std::int64_t>(suggestions[2].unit.text.size() - answer.size()));
}

TEST_F(PassageSelectorTest, ScalesScoreAndConfidenceByThePassagesSupport) {
    struct Case {
        double passage, unit, factor;
    };
    // The factor is the passage's cosine divided by the unit's, kept between 0 and 1: 0.3 / 0.6 is
    // 0.5, 0.7 / 0.6 is cut to 1, and a negative passage gives 0. The third case fits a divisor of
    // at least 0.05: 0.02 / 0.05 is 0.4, where 0.02 / 0.01 would have been cut to 1. Without that
    // floor a tiny unit cosine would let a weak passage keep its full score.
    const Case cases[] = {{0.3, 0.6, 0.5}, {0.7, 0.6, 1.0}, {0.02, 0.01, 0.4}, {-0.2, 0.5, 0.0}};
    auto scripted = std::make_shared<ScriptedEmbedder>();
    for (const Case& c : cases) {
        const std::string text = "Passage with cosine " + std::to_string(c.passage) + ".";
        // The text must stay one passage. A piece without an entry would get cosine 0 and, in the
        // last case, beat the scripted -0.2.
        scripted->cosines[text] = c.passage;
        SCOPED_TRACE(text);
        Suggestion suggestion = stored(text, "Notes", 0.8, c.unit);
        // Different from the score, so that the two checks below show each being scaled from its
        // own value.
        suggestion.confidence = 0.6;
        const auto result = select({suggestion}, "query", *scripted);
        ASSERT_EQ(result.size(), 1u);
        // The cosines pass through `float`, so the products are compared with a tolerance.
        EXPECT_NEAR(result[0].score, 0.8 * c.factor, 1e-6);
        EXPECT_NEAR(result[0].confidence, 0.6 * c.factor, 1e-6);
        EXPECT_NEAR(result[0].evidence->cosine, c.passage, 1e-6);
    }
}

TEST_F(PassageSelectorTest, AmongEqualCosinesTheShorterPassageIsTheEvidence) {
    auto scripted = std::make_shared<ScriptedEmbedder>();
    const std::string longer = "A rather long first sentence about the harbour.";
    const std::string shorter = "Short harbour note.";
    // The join has the same cosine too, and the longer sentence stands first in the text, so
    // neither position nor cosine can decide in favour of the short one.
    scripted->cosines = {{longer, 0.6}, {shorter, 0.6}, {longer + "\n" + shorter, 0.6}};
    const auto result = select({stored(longer + "\n" + shorter)}, "harbour", *scripted);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].evidence->text, shorter);
}

TEST_F(PassageSelectorTest, PassesPicturesAndEmptyTextsAndLeavesOutWhatCannotBeBacked) {
    // The scores are out of order on purpose of the check below: 0.9, 0.5 and 0.2 must come out
    // sorted although they go in as 0.2, 0.9 and 0.5.
    const Suggestion photo = unstored(101, "", ItemKind::image, UnitKind::image, 0.2);
    const Suggestion scannedText =
        unstored(102, "recognised words on a picture", ItemKind::image, UnitKind::text, 0.9);
    const Suggestion empty = unstored(103, "", ItemKind::document, UnitKind::text, 0.5);
    // White space is not an empty text: this suggestion is meant to be rebuilt, yields no passage
    // and is therefore left out, while the empty one above passes through.
    const Suggestion blank = unstored(104, "  \n\t ", ItemKind::document, UnitKind::text, 0.7);
    // Never shown, as the caller read the never-shown items for its request.
    const Suggestion hidden = stored("The harbour ferry timetable.", "Notes", 0.8);
    const Suggestion excluded = unstored(105, "The harbour ferry.", ItemKind::document, UnitKind::text, 0.6);

    const auto result = select({photo, scannedText, empty, blank, hidden, excluded}, "harbour", *counting,
                               {105, hidden.item.id});

    // Sorted by score; pictures and the empty text as received.
    EXPECT_EQ(result, (std::vector<Suggestion>{scannedText, empty, photo}));
    // What passes as received is what the selector does not rebuild; the rest was rebuilt or left out.
    for (const Suggestion& passed : {photo, scannedText, empty})
        EXPECT_FALSE(PassageSelector::rebuilds(passed)) << passed.item.id;
    // `rebuilds` looks at the suggestion alone and knows nothing of the excluded items, so it
    // holds for the two that the request left out as well.
    for (const Suggestion& rebuilt : {blank, hidden, excluded})
        EXPECT_TRUE(PassageSelector::rebuilds(rebuilt)) << rebuilt.item.id;
    // A message photo suggested by its thread text is rebuilt around the thread.
    Suggestion threadPhoto = scannedText;
    // Only the source changes. The same picture with the same text unit passes untouched as a
    // file, but is rebuilt as a message.
    threadPhoto.item.source = ItemSource::messages;
    EXPECT_TRUE(PassageSelector::rebuilds(threadPhoto));
    EXPECT_TRUE(select({}, "harbour").empty());
}

// One item may be suggested through several units; only its best suggestion stays, even when the
// other's text is different.
TEST_F(PassageSelectorTest, RemovesRepeatsOfABetterSuggestion) {
    const Suggestion best =
        stored("The harbour ferry timetable.", "Notes", 0.9, 0.05, "The harbour ferry in winter.");
    // The copy keeps the unit cosine of 0.05, so both suggestions of the item are measured against
    // the same low value.
    Suggestion otherUnit = best;  // the item's other unit, ranked lower
    otherUnit.unit = store.units(best.item.id).back().unit;
    otherUnit.score = 0.4;
    const Suggestion other = stored("The harbour ferry leaves at noon.", "Notes", 0.5);
    // The worst suggestion goes in first, so the order of the result can only come from the
    // scores.
    const auto result = select({otherUnit, other, best}, "harbour ferry timetable");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].item.id, best.item.id);
    EXPECT_EQ(result[0].unit.id, best.unit.id);
    EXPECT_EQ(result[1].item.id, other.item.id);
}

TEST_F(PassageSelectorTest, WithAQuestionPrefersAnsweringPassagesAndGivesTheirLine) {
    // The question is handed over beside the query vector: the vector measures closeness, the
    // question tells which passages hold an answer.
    const std::optional<Question> question = Question::fromSentence("What is the ferry phone number?");
    ASSERT_TRUE(question);
    const Suggestion answering = stored(
        "Gardening notes about tulips, roses and the compost heap behind the shed.\n"
        "Ferry phone: 555-0142 for the office.",
        "Notes", 0.9, 0.05);
    // Shares the words "ferry office" with the query but holds no number. Missing an answer does
    // not remove a suggestion; it only leaves it without a line.
    const Suggestion silent = stored("The ferry office has moved to the pier.", "Notes", 0.5, 0.05);

    const auto result = select({answering, silent}, "ferry office", *counting, {}, question);

    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].evidence->text, "Ferry phone: 555-0142 for the office.");
    // Has to stop the test on failure, since the next check reads through the optional.
    ASSERT_TRUE(result[0].line);
    EXPECT_NE(result[0].line->text().find("555-0142"), std::string::npos);
    // No passage answers: all of them are candidates, and there is no line.
    EXPECT_EQ(result[1].evidence->text, "The ferry office has moved to the pier.");
    EXPECT_FALSE(result[1].line);
}

// Suggestions of one sentence each: one document per suggestion, under identifiers from `first`.
std::vector<Suggestion> oneSentenceEach(std::int64_t first, int count, const std::string& word) {
    // A single sentence gives a single passage, so the number of suggestions equals the number of
    // documents. The text depends only on the word and the identifier: two calls with the same
    // word and overlapping ranges produce the same documents for the overlap.
    std::vector<Suggestion> suggestions;
    for (int n = 0; n < count; ++n) {
        Suggestion suggestion;
        suggestion.item.id = first + n;
        suggestion.item.title = "T";
        suggestion.unit = Unit{first + n, first + n, UnitKind::text, Locator::chunk(0),
                               word + " sentence " + std::to_string(first + n) + "."};
        suggestion.score = 0.5;
        suggestion.features.cosine = 0.5;
        suggestions.push_back(suggestion);
    }
    return suggestions;
}

TEST_F(PassageSelectorTest, EmptiesTheCacheWholeRatherThanOutgrowItsLimit) {
    // 500 documents, in requests of at most 144.
    for (std::int64_t first = 0; first < 500; first += 125)
        select(oneSentenceEach(first, 125, "alpha"), "alpha");
    // Four rounds of 125, each below the 144 documents a request may take, so none of the
    // sentences is left unembedded.
    ASSERT_EQ(selector.cachedDocumentCount(), 500u);

    // 20 documents, 5 of them cached: 500 + 20 > 512, so only these 20 remain.
    auto request = oneSentenceEach(495, 20, "alpha");
    const int before = counting->documents;
    const auto result = select(request, "alpha");
    // Identifiers 495 to 499 were in the first 500, so 15 of the 20 are new. The five known
    // vectors are still used, although the cache is emptied in the same request.
    EXPECT_EQ(counting->documents - before, 15);
    EXPECT_EQ(selector.cachedDocumentCount(), 20u);
    EXPECT_EQ(selector.cachedVectors(result).size(), 20u);

    // 400 cached and 100 new: kept, 500 in all.
    for (std::int64_t first = 1000; first < 1380; first += 95)
        select(oneSentenceEach(first, 95, "beta"), "beta");
    // The 20 left from before and four rounds of 95 make 400.
    ASSERT_EQ(selector.cachedDocumentCount(), 400u);
    // These 20 are cached already and 420 is within the limit, so nothing is emptied. The result
    // is kept for its evidence, which is needed once the cache has lost these documents.
    const auto earlier = select(oneSentenceEach(495, 20, "alpha"), "alpha");
    select(oneSentenceEach(2000, 100, "gamma"), "gamma");
    EXPECT_EQ(selector.cachedDocumentCount(), 500u);
    // 500 and 20 exceed the limit again, so the alpha, beta and gamma documents go together.
    select(oneSentenceEach(3000, 20, "delta"), "delta");
    ASSERT_EQ(selector.cachedDocumentCount(), 20u);
    // A document that left the cache, and a suggestion without evidence, have no cached vector.
    EXPECT_TRUE(selector.cachedVectors(earlier).empty());
    // These come straight from the helper and were never selected, so they have no evidence to
    // look up.
    EXPECT_TRUE(selector.cachedVectors(oneSentenceEach(1000, 3, "beta")).empty());
}

TEST_F(PassageSelectorTest, ACancelledRequestStopsBetweenBatchesAndStoresNothing) {
    std::stop_source stop;
    // The stop is asked for within the first batch, which still runs to its end; it is noticed
    // before the second. At 8 documents a call, all 40 would have taken 5 calls.
    counting->onCall = [&] { stop.request_stop(); };
    JobContext context;
    context.stopToken = stop.get_token();
    // The request finds its stop token through the current job context, so the scope must be alive
    // while `select` runs.
    JobContextScope scope(context);
    EXPECT_THROW(select(oneSentenceEach(0, 40, "alpha"), "alpha"), CancellationError);
    EXPECT_EQ(counting->calls, 1);
    // The first batch did yield vectors, but the cache is filled only once a request has all of
    // them.
    EXPECT_EQ(selector.cachedDocumentCount(), 0u);
}

TEST_F(PassageSelectorTest, AnEmbedderThatAnswersTooFewVectorsFailsTheRequest) {
    counting->shortBy = 1;
    // Three documents get two vectors, and the selector gives up the whole request instead of
    // pairing what it received. The error is the same as for a cancelled request, though nobody
    // asked for a stop here.
    EXPECT_THROW(select(oneSentenceEach(0, 3, "alpha"), "alpha"), CancellationError);
    EXPECT_EQ(selector.cachedDocumentCount(), 0u);
}

TEST_F(PassageSelectorTest, EmbedsThroughTheScheduledEmbedder) {
    auto scheduler = std::make_shared<EmbeddingScheduler>();
    const ScheduledEmbedder scheduled(counting, scheduler);
    const auto result = select(oneSentenceEach(0, 20, "alpha"), "alpha", scheduled);
    EXPECT_EQ(result.size(), 20u);
    // 20 documents go out as 8, 8 and 4, so the wrapper leaves the batches as the selector made
    // them.
    EXPECT_EQ(counting->calls, 3);
}

// A chat in the store and the index: messages are sent and indexed with their thread texts as their units.
class PassageSelectorMessagesTest : public PassageSelectorTest {
  protected:
    // The reader opens the database that `chat` creates, and `chat` lives in the base class's
    // folder, so this order has to stay.
    testsupport::ChatStore chat{folder.path() / "chat.db"};
    MessagesReader reader{chat.url()};
    std::int64_t handle = chat.addHandle("+15550001");
    std::int64_t chatID = chat.addChat("chat-1", "+15550001");

    Item sendAndIndex(const std::string& guid, const std::string& text, std::int64_t seconds) {
        testsupport::MessageRow row;
        row.guid = guid;
        row.text = text;
        row.handleID = handle;
        row.date = testsupport::storedNanoseconds(
            Date::sinceReferenceDate(700'000'000.0 + static_cast<double>(seconds)));
        row.chats = {chatID};
        // The row must exist first: its number goes into both the item's path and its message
        // reference.
        const std::int64_t rowID = chat.addMessage(row);
        Item item;
        item.source = ItemSource::messages;
        item.path = "messages:" + std::to_string(rowID);
        item.kind = ItemKind::message;
        item.title = "+15550001";
        // Row, guid and chat have to agree with the chat database, or the message is not
        // recognised and gives no passages.
        item.message = MessageReference{rowID, guid, chatID, std::nullopt, std::nullopt};
        const std::int64_t id = store.record(item, "signature").id;
        // The unit's text differs from the message's on purpose of the tests: evidence without the
        // words "Thread around" was read from the chat, not from the index.
        store.replaceUnits(id, item.title,
                           {{Unit{0, 0, UnitKind::text, Locator::whole(), "Thread around " + text}, {1.0f}}},
                           std::nullopt);
        return *store.item(item.path);
    }

    Suggestion suggested(const Item& item, double score) {
        Suggestion suggestion;
        suggestion.item = item;
        suggestion.unit = store.units(item.id).front().unit;
        suggestion.score = score;
        suggestion.confidence = score;
        return suggestion;
    }
};

TEST_F(PassageSelectorMessagesTest, RebuildsMessagesAroundTheirThreadsAndDropsOverlappingEvidence) {
    const Item asked = sendAndIndex("m-asked", "Ferry at noon?", 0);
    const Item answer = sendAndIndex("m-answer", "Harbour timetable says so.", 60);
    for (int n = 0; n < 4; ++n)
        sendAndIndex("m-" + std::to_string(n), "Unrelated chatter " + std::to_string(n) + ".", 120 + 60 * n);
    // All messages lie within 400 seconds, well inside the half hour, so time does not part them.
    // The four unrelated ones put the answer five places before this message and the question six,
    // which is what keeps the question out of its thread.
    const Item later = sendAndIndex("m-later", "See you there then.", 400);

    const std::vector<float> query = counting->embedQueries({"ferry noon harbour timetable"}).front();
    // The lower score goes in first, so the asked message wins by its score and not by its place.
    const auto result = selector.select({suggested(later, 0.5), suggested(asked, 0.9)}, query, *counting,
                                        store, &reader, {}, std::nullopt, {});

    // The asked message is backed by itself joined with the answer, and speaks of that passage. The later
    // message's thread holds the answer without the question: its best passage lies within the first one's
    // evidence, so it repeats it.
    ASSERT_EQ(result.size(), 1u);
    const Suggestion& rebuilt = result[0];
    EXPECT_EQ(rebuilt.item, asked);
    ASSERT_TRUE(rebuilt.evidence);
    EXPECT_EQ(rebuilt.evidence->text, "Ferry at noon?\nHarbour timetable says so.");
    // For a message the unit's text is replaced by the passage, while the unit keeps its
    // identifier and still points to the stored one.
    EXPECT_EQ(rebuilt.unit.text, rebuilt.evidence->text);
    EXPECT_EQ(rebuilt.unit.id, store.units(asked.id).front().unit.id);
    ASSERT_EQ(rebuilt.evidence->sources.size(), 2u);
    EXPECT_EQ(rebuilt.evidence->sources[0].message, asked.message);
    EXPECT_EQ(rebuilt.evidence->sources[1].message, answer.message);
    // Each pass runs once for the request, not once for each suggestion.
    EXPECT_EQ(*revalidation.messagePasses, 1);
    EXPECT_EQ(*revalidation.unitPasses, 1);
}

TEST_F(PassageSelectorTest, TheEnginesSelectorDropsEvidenceChangedWhileItEmbedded) {
    // Built without arguments, it brings its own revalidation instead of the recording passes,
    // which would keep the changed item.
    PassageSelector engines;
    const Suggestion kept = stored("The harbour ferry timetable.", "Notes", 0.9);
    const Suggestion changed = stored("The harbour ferry leaves at noon.", "Notes", 0.5);
    // The indexer rewrites the second item's unit while the passages are embedded.
    counting->onCall = [&] {
        // Both suggestions were read from the store before this runs, so the selector goes on
        // working with the old text; only a check against the store after embedding can notice the
        // difference.
        store.replaceUnits(changed.item.id, "Notes",
                           {{Unit{0, 0, UnitKind::text, Locator::chunk(0), "Rewritten text."}, {1.0f}}},
                           std::nullopt);
    };
    // Embedding the query does not trigger the hook, which only `embedPassages` calls.
    const std::vector<float> query = counting->embedQueries({"harbour ferry"}).front();
    const auto result =
        engines.select({kept, changed}, query, *counting, store, nullptr, {}, std::nullopt, {});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].item.id, kept.item.id);
}

TEST(PassageSelectorLimits, RequireAWorkableDocumentLimitAndBothPasses) {
    // The temporary recorder is gone after this line, but the passes share ownership of its
    // counters and stay usable.
    const auto passes = RecordingRevalidation{}.passes();
    EXPECT_THROW(PassageSelector(passes, 0), std::invalid_argument);
    // The limit may run from 1 up to `cacheLimit` itself. One request with more documents than
    // that could not be held by the cache even when emptied first.
    EXPECT_THROW(PassageSelector(passes, PassageSelector::cacheLimit + 1), std::invalid_argument);
    EXPECT_THROW(PassageSelector({passes.messagePass, nullptr}), std::invalid_argument);
    EXPECT_NO_THROW(PassageSelector(passes, PassageSelector::cacheLimit));
}

}  // namespace
}  // namespace nimbret
