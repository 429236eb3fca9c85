/*
 * Checks how recall scores candidates and turns them into suggestions, on hand-built input instead
 * of a search. A made-up item is wrapped with a text unit into a candidate, candidates go into a
 * table together with the evidence of a query, score filters and ranks that table, and suggestions
 * adds reasons, snippets and answer lines to the ranked entries. Ages are counted from a fixed
 * present moment, so the expected values can be worked out by hand. A map stands in for the
 * desktop's last-used dates, and the test of those dates also writes them to the store.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "EnglishInUTC.h"
#include "NimbretCore/passages/MatchedLineSearch.h"
#include "NimbretCore/recall/Confidence.h"
#include "RecallFixture.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::messageItem;

// Fixed so that ages and the month in a reason don't depend on the day the tests run. It is passed
// to score as the present moment.
const Date now = Date::fromUnixSeconds(1750000000);

// Takes fractions, and a negative number gives a date after now: daysAgo(-5) lies five days ahead.
Date daysAgo(double days) {
    return now - days * 86400;
}

class RecallScoringTest : public testsupport::RecallFixture {
  protected:
    RecallScoringTest() {
        // Answers from `used` and notes each path in `asked`, so a test can check both what a
        // lookup changes and which items are looked up. A path without an entry has no date, which
        // leaves the item's own dates in force.
        lastUsed = [this](const std::string& path) {
            asked.push_back(path);
            const auto found = used.find(path);
            return found == used.end() ? std::nullopt : std::optional<Date>(found->second);
        };
    }

    // An item that is not in the store, last changed `days` before now.
    Item item(const std::string& path, double days = 30, ItemKind kind = ItemKind::document) {
        Item out = fileItem(path, kind);
        // Items and messages draw from one counter, starting at 101, so the ids made here don't
        // repeat within a test.
        out.id = ++lastID;
        out.modified = daysAgo(days);
        return out;
    }
    Item message(double days = 30) {
        Item out = messageItem(++lastID);
        out.id = lastID;
        out.modified = daysAgo(days);
        return out;
    }
    // The unit's id is ten times the item's, so item 101 gets unit 1010 and units of different
    // items stay apart. That matters because evidence finds its cosines by unit id. The default
    // fused value is the one AWorkedScore describes as a first text hit only.
    Recall::Candidate candidate(const Item& of, std::string text = "some text", double fused = 1.0 / 61) {
        return {of, Unit{of.id * 10, of.id, UnitKind::text, Locator::chunk(0), std::move(text)}, fused, 0};
    }
    // Leaves cosines, text statistics and the excluded and never-shown sets empty. A candidate
    // then has cosine and z-score 0 unless a test fills the evidence in.
    Recall::Candidates table(std::vector<Recall::Candidate> candidates, Query query = {}) {
        Recall::Candidates out;
        out.table = std::move(candidates);
        out.evidence.query = std::move(query);
        return out;
    }
    // Passes the table's own evidence as the focus evidence too, which means there is no separate
    // focused text and both judgements agree.
    std::vector<Recall::Scored> score(const Recall::Candidates& candidates, RecallRequest request = {}) {
        return stages.score(request, candidates, candidates.evidence, now);
    }
    // The one scored entry of `candidate` in a request about `context`.
    Recall::Scored scoreOne(const Recall::Candidate& candidate, ContextSnapshot context = {},
                            Query query = {}, Trigger trigger = Trigger::pull) {
        const auto scored =
            score(table({candidate}, std::move(query)), RecallRequest{std::move(context), trigger, 10, {}});
        EXPECT_EQ(scored.size(), 1u);
        // The expectation above doesn't stop the test, so an empty result gives a blank entry here
        // instead of calling front() on an empty vector.
        return scored.empty() ? Recall::Scored{} : scored.front();
    }

    std::map<std::string, Date> used;
    std::vector<std::string> asked;
    std::int64_t lastID = 100;
};

// Titles are lower-cased, umlauts included, and split at punctuation, hyphens and underscores.
// Two-character pieces such as "Q3", "Re" and "v2" are dropped, while "plan" and "2024" stay. The
// result is a set, so a repeated word counts once.
TEST_F(RecallScoringTest, TitleTokens) {
    using Tokens = std::unordered_set<std::string>;
    const std::pair<const char*, Tokens> cases[] = {
        {"Budget 2024 draft", {"budget", "2024", "draft"}},
        {"Q3 plan", {"plan"}},
        {"Re: Über-Plan_v2 (final)!", {"über", "plan", "final"}},
        {"Plan plan PLAN", {"plan"}},
        {"", {}},
        {"a b -- ##", {}},
    };
    for (const auto& [title, tokens] : cases) EXPECT_EQ(Recall::Stages::titleTokens(title), tokens) << title;
}

// A document below 3 days gets 0.35, then jumps to 0.5 and climbs with the logarithm to 1 at 90
// days: at 9 days it is 0.5 + 0.5 * ln 3 / ln 30, about 0.66. A message climbs in a straight line
// from 0.85 to 1 over the same 90 days, so 45 days give 0.925.
TEST_F(RecallScoringTest, RecencyFavoursWhatWasNotTouchedLately) {
    struct Case {
        const char* name;
        Item item;
        double days;
        double forgotten;
    };
    // Changed 200 days ago but opened 2 days ago. The later date decides, so it counts as recent.
    Item openedLately = item("/d/opened.txt", 200);
    openedLately.lastUsed = daysAgo(2);
    // Five days ahead of now; the age is held at 0 instead of turning negative.
    Item future = item("/d/future.txt", -5);
    const Case cases[] = {
        {"a message touched now", message(0), 0, 0.85},
        {"a message half way", message(45), 45, 0.925},
        {"a message long ago", message(400), 400, 1},
        {"a document touched two days ago", item("/d/a.txt", 2), 2, 0.35},
        {"a document at the recent limit", item("/d/b.txt", 3), 3, 0.5},
        {"a document after nine days", item("/d/c.txt", 9), 9, 0.5 + 0.5 * std::log(3) / std::log(30)},
        {"a document at the forgotten limit", item("/d/d.txt", 90), 90, 1},
        {"a document long forgotten", item("/d/e.txt", 300), 300, 1},
        {"the last use counts when it is later", openedLately, 2, 0.35},
        {"a date after now counts as now", future, 0, 0.35},
    };
    for (const Case& c : cases) {
        const auto scored = scoreOne(candidate(c.item));
        EXPECT_NEAR(scored.features.daysSinceTouched, c.days, 1e-9) << c.name;
        EXPECT_NEAR(scored.features.forgotten, c.forgotten, 1e-12) << c.name;
    }
}

// With equal limits of 3 the logarithm's divisor is ln(3 / 3) = 0, and with forgotten days 0 a
// message touched now would divide 0 by 0. Both have to end at 1 instead. The recent limit is
// tested first, so a document of one day still gets 0.35.
TEST_F(RecallScoringTest, ForgottenDaysThatLeaveNoSpanAfterTheRecentOnesDivideByNothing) {
    struct Case {
        const char* name;
        double recentDays;
        double forgottenDays;
        Item item;
        double forgotten;
    };
    const Case cases[] = {
        {"a document inside the recent days", 3, 3, item("/d/a.txt", 1), 0.35},
        {"a document at the limit both name", 3, 3, item("/d/b.txt", 3), 1},
        {"a document past it", 3, 3, item("/d/c.txt", 10), 1},
        {"a document past forgotten days before the recent ones", 5, 2, item("/d/d.txt", 6), 1},
        {"a message touched now with forgotten days 0", 3, 0, message(0), 1},
    };
    for (const Case& c : cases) {
        const Recall ranked =
            recall.rankingWith(RankingSettings{.recentDays = c.recentDays, .forgottenDays = c.forgottenDays});
        const Recall::Candidates found = table({candidate(c.item)});
        // The same call as the fixture's score, but on stages built from a recall with the case's
        // own limits.
        const auto scored = Recall::Stages(ranked).score(RecallRequest{{}, Trigger::pull, 10, {}}, found,
                                                         found.evidence, now);
        ASSERT_EQ(scored.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(scored[0].features.forgotten, c.forgotten) << c.name;
        // A division by zero would turn into infinity or NaN, carry over into the score and make
        // the sort order meaningless.
        EXPECT_TRUE(std::isfinite(scored[0].score)) << c.name;
    }
}

// Being in the folder of the open document costs a factor of 0.6 and a title that repeats the
// window's a factor of 0.5; both together give 0.6 * 0.5 = 0.3. "Budget 2024 draft" shares two of
// its three words with the window title and is penalised, while one word of three is not enough.
TEST_F(RecallScoringTest, NoveltyAgainstTheDocumentOnScreen) {
    ContextSnapshot context;
    context.appName = "Numbers";
    context.windowTitle = "Budget 2024 review \u2014 Numbers";
    context.documentPath = "/work/review.numbers";
    struct Case {
        const char* name;
        Item item;
        double novelty;
    };
    const Case cases[] = {
        {"same folder", item("/work/notes.txt"), 0.6},
        {"same folder and a title that repeats the window's", item("/work/Budget 2024 draft.xlsx"), 0.3},
        {"a title that repeats the window's", item("/elsewhere/Budget 2024 draft.xlsx"), 0.5},
        {"one shared token of three", item("/elsewhere/Budget for travel.txt"), 1},
        {"a sub-folder is another folder", item("/work/old/notes.txt"), 1},
        {"a message", message(), 1},
    };
    for (const Case& c : cases) {
        const auto scored = scoreOne(candidate(c.item), context);
        EXPECT_DOUBLE_EQ(scored.features.novelty, c.novelty) << c.name;
    }
    // Without a document and a title nothing is penalised.
    EXPECT_EQ(scoreOne(candidate(item("/work/notes.txt"))).features.novelty, 1);
}

// The three items are dropped by different keys: the open document by its path in the request, the
// other two by their ids in the sets that come with the candidates.
TEST_F(RecallScoringTest, DropsTheDocumentOnScreenExcludedAndNeverShownItems) {
    const Item onScreen = item("/d/open.txt"), excluded = item("/d/excluded.txt"),
               hidden = item("/d/hidden.txt"), kept = item("/d/kept.txt");
    // The document on screen is the best hit, and still left out.
    auto candidates =
        table({candidate(onScreen, "x", 0.5), candidate(excluded), candidate(hidden), candidate(kept)});
    candidates.excluded = {excluded.id};
    candidates.neverShown = {hidden.id};
    RecallRequest request;
    request.context.documentPath = "/d/open.txt";
    const auto scored = score(candidates, request);
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].candidate.item, kept);
}

// An entity or identifier of the query multiplies the score by 1.5, a context entity by 1.15, and
// the stronger one wins when both occur. Case is ignored, and the match is reported in lower case.
TEST_F(RecallScoringTest, QueryNamesBoostTheScore) {
    Query query;
    query.entities = {"Kestrel"};
    query.identifiers = {"INV-2041"};
    query.contextEntities = {"Ada Lovelace"};
    struct Case {
        const char* name;
        std::string text;
        std::string title;
        std::optional<std::string> matched;
        bool entityHit;
        double boost;
    };
    const Case cases[] = {
        {"an entity in the text", "About KESTREL", "a.txt", "kestrel", true, 1.5},
        {"an identifier in the title", "nothing", "INV-2041.pdf", "inv-2041", true, 1.5},
        {"a context entity", "ada lovelace wrote", "a.txt", "ada lovelace", false, 1.15},
        {"an entity wins over a context entity", "ada lovelace and kestrel", "a.txt", "kestrel", true, 1.5},
        {"across text and title a space separates", "kes", "trel.txt", std::nullopt, false, 1},
        {"nothing", "plain words", "a.txt", std::nullopt, false, 1},
    };
    Item reference = item("/d/reference.txt");
    // The yardstick for the ratios below: same age, same fused value and no name, so that only the
    // effect of the names is left after dividing.
    const double plain = scoreOne(candidate(reference, "plain words"), {}, query).score;
    for (const Case& c : cases) {
        Item it = item("/d/" + c.title);
        it.title = c.title;
        const auto scored = scoreOne(candidate(it, c.text), {}, query);
        EXPECT_EQ(scored.matched, c.matched) << c.name;
        EXPECT_EQ(scored.features.entityHit, c.entityHit) << c.name;
        // Without an entity hit the estimate is the same, so the boost is the whole difference.
        if (c.entityHit) {
            // An entity hit also raises the confidence, which is part of the score, so the ratio
            // must end up above the bare 1.5.
            EXPECT_GT(scored.score / plain, c.boost) << c.name;
        } else {
            EXPECT_NEAR(scored.score / plain, c.boost, 1e-12) << c.name;
        }
    }
}

// Pins the whole formula: forgotten * fused * (confidence + 0.25), with boost and novelty at 1.
// The exponent is 6.56, the estimate about 0.0014, and the score 0.35 / 61 * 0.2514, about
// 0.00144. The constant 0.25 keeps an unlikely candidate's score from collapsing to nothing, so
// its fused rank still counts.
TEST_F(RecallScoringTest, AWorkedScore) {
    // A document touched two days ago, first text hit only, in a pull: recency 0.35, no boost, novelty 1,
    // and an estimate with nothing for it but a forgotten value of 0.35.
    const auto scored = scoreOne(candidate(item("/d/a.txt", 2)));
    const double estimate = 1 / (1 + std::exp(6.5 + 0.15 * 0.4));
    EXPECT_NEAR(scored.confidence, estimate, 1e-15);
    EXPECT_NEAR(scored.score, 0.35 * (1.0 / 61) * (estimate + 0.25), 1e-15);
    EXPECT_EQ(scored.features, (Features{.cosine = 0,
                                         .zScore = 0,
                                         .agreement = false,
                                         .entityHit = false,
                                         .daysSinceTouched = 2,
                                         .fused = 1.0 / 61,
                                         .forgotten = 0.35,
                                         .novelty = 1,
                                         .recallIntent = false}));
    // The other units' bonus enters as the aggregate; recall intent enters the confidence only.
    auto withBonus = candidate(item("/d/b.txt", 2));
    // The fused feature becomes 1 / 61 + 0.004, about 0.0204, and the score grows in proportion to
    // about 0.00179. It is still computed with the estimate from above, without the intent.
    withBonus.extra = 0.004;
    Query asking;
    asking.recallIntent = true;
    const auto bonus = scoreOne(withBonus, {}, asking);
    EXPECT_DOUBLE_EQ(bonus.features.fused, 1.0 / 61 + 0.004);
    EXPECT_TRUE(bonus.features.recallIntent);
    EXPECT_NEAR(bonus.score, 0.35 * (1.0 / 61 + 0.004) * (estimate + 0.25), 1e-15);
}

// An ambient lookup halves the confidence of a document touched today, but leaves a document of
// last week and a message of today as they are.
TEST_F(RecallScoringTest, AnAmbientLookupDiscountsRecentDocumentsOnly) {
    struct Case {
        const char* name;
        Item item;
        bool discounted;
    };
    const Case cases[] = {
        {"a document touched today", item("/d/today.txt", 0), true},
        {"a document of last week", item("/d/week.txt", 7), false},
        {"a message touched today", message(0), false},
    };
    for (const Case& c : cases) {
        const auto pull = scoreOne(candidate(c.item), {}, {}, Trigger::pull);
        const auto ambient = scoreOne(candidate(c.item), {}, {}, Trigger::ambient);
        const double estimate = pull.confidence;  // no focus hits: the estimate itself
        if (c.discounted) {
            EXPECT_NEAR(ambient.confidence, 0.5 * pull.confidence, 1e-15) << c.name;
            // The 0.25 in the score is not halved, so the score falls far less than the
            // confidence. With an estimate of 0.0014 the ratio is 0.2507 / 0.2514, about 0.997.
            EXPECT_NEAR(ambient.score / pull.score, (0.5 * estimate + 0.25) / (estimate + 0.25), 1e-12)
                << c.name;
        } else {
            // Compared exactly, because without the discount the trigger must not change the
            // calculation at all.
            EXPECT_EQ(ambient.confidence, pull.confidence) << c.name;
            EXPECT_EQ(ambient.score, pull.score) << c.name;
        }
    }
}

// Two sets of evidence judge the same units here. A document gets the lower of the two estimates,
// so a strong match with the focused text can't raise it above what the whole context supports,
// while a message keeps the estimate of the focus evidence.
TEST_F(RecallScoringTest, ConfidenceHoldsUpAgainstTheMainEvidence) {
    Query main;
    main.entities = {"Kestrel"};
    Query focusQuery;
    focusQuery.entities = {"Orion"};
    const Item document = item("/d/orion.txt"), chat = message();
    auto candidates = table({candidate(document, "orion"), candidate(chat, "orion")}, main);
    // The focused text finds both units strongly; the whole context found them weakly.
    Recall::Evidence focus;
    focus.query = focusQuery;
    // Cosines are stored by unit id, so both candidates get the same strong focus value and the
    // same weak main value.
    for (const auto& c : candidates.table) {
        focus.cosines[c.unit.id] = 0.9;
        candidates.evidence.cosines[c.unit.id] = 0.3;
    }
    // Mean and deviation of the text cosines, the same for both sets: the focus z-score is (0.9 -
    // 0.5) / 0.1 = 4 and the main one (0.3 - 0.5) / 0.1 = -2.
    focus.text = {0.5, 0.1};
    candidates.evidence.text = {0.5, 0.1};
    const auto scored = stages.score({}, candidates, focus, now);
    ASSERT_EQ(scored.size(), 2u);
    const Features focusFeatures = scored[0].features;
    EXPECT_DOUBLE_EQ(focusFeatures.cosine, 0.9);
    EXPECT_DOUBLE_EQ(focusFeatures.zScore, 4);
    // The focus query's names decide the entity hit; the main query's decide the match and boost.
    EXPECT_TRUE(focusFeatures.entityHit);
    EXPECT_EQ(scored[0].matched, std::nullopt);
    for (const auto& entry : scored) {
        if (entry.candidate.item.source == ItemSource::messages) {
            EXPECT_DOUBLE_EQ(entry.confidence, Confidence::estimate(entry.features));
            continue;
        }
        // A document takes the lower estimate, here that of the main evidence.
        Features judged = entry.features;
        // Rebuilds the features as the main evidence sees them: a z-score of -2, and no entity
        // hit, because "Kestrel" isn't in the text "orion".
        judged.cosine = 0.3, judged.zScore = (0.3 - 0.5) / 0.1, judged.entityHit = false;
        EXPECT_DOUBLE_EQ(entry.confidence, Confidence::estimate(judged));
        EXPECT_LT(entry.confidence, Confidence::estimate(entry.features));
    }
}

TEST_F(RecallScoringTest, ALaterLastUseFromTheDesktopIsTakenAndStored) {
    const Unit stored = addText(fileItem("/d/report.txt", ItemKind::document, 1000), "report");
    // Read back from the store so that the candidate carries the stored item's id, which the
    // update of the date relies on.
    Item report = *store->item("/d/report.txt");
    const Item note = [&] {
        Item out = item("notes:ABC", 200, ItemKind::note);
        // The note has a date in `used` too, so when it isn't asked for below, the reason is its
        // source and not a missing entry.
        out.source = ItemSource::notes;
        return out;
    }();
    used["/d/report.txt"] = daysAgo(1);
    used["notes:ABC"] = daysAgo(1);
    const auto scored = score(table({Recall::Candidate{report, stored, 0.01, 0}, candidate(note)}));
    ASSERT_EQ(scored.size(), 2u);
    // Only the file is looked up; a note's path isn't a path on disk.
    EXPECT_EQ(asked, std::vector<std::string>{"/d/report.txt"});
    // The order of the two entries depends on their scores, so the file is picked by its source.
    const auto& refreshed = scored[0].candidate.item.source == ItemSource::file ? scored[0] : scored[1];
    EXPECT_EQ(refreshed.candidate.item.lastUsed, daysAgo(1));
    EXPECT_NEAR(refreshed.features.daysSinceTouched, 1, 1e-9);
    EXPECT_EQ(store->item("/d/report.txt")->lastUsed, daysAgo(1));

    // An earlier date changes nothing.
    used["/d/report.txt"] = daysAgo(5);
    // Reads the item again to pick up the date stored by the first scoring. The desktop's answer
    // of five days ago is older than that and has to lose.
    report = *store->item("/d/report.txt");
    const auto again = score(table({Recall::Candidate{report, stored, 0.01, 0}}));
    EXPECT_EQ(again[0].candidate.item.lastUsed, daysAgo(1));
    EXPECT_EQ(store->item("/d/report.txt")->lastUsed, daysAgo(1));

    // A failing write leaves the suggestion with the new date.
    used["/d/report.txt"] = daysAgo(0.5);
    // The trigger aborts each update of an item while reading still works. Half a day ago is later
    // than the stored date, so the scoring does attempt a write, and the refusal must not end the
    // request.
    store->pool().write([](db::Connection& db) {
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON item BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    const auto unwritten = score(table({Recall::Candidate{report, stored, 0.01, 0}}));
    EXPECT_EQ(unwritten[0].candidate.item.lastUsed, daysAgo(0.5));
}

// The four differ only in their fused value, so b and d tie ahead of a and c. Within a tie the
// table order has to survive, which takes a stable sort.
TEST_F(RecallScoringTest, SortedByScoreWithTiesInTableOrder) {
    const Item a = item("/d/a.txt"), b = item("/d/b.txt"), c = item("/d/c.txt"), d = item("/d/d.txt");
    const auto scored = score(table({candidate(a, "x", 0.01), candidate(b, "x", 0.03),
                                     candidate(c, "x", 0.01), candidate(d, "x", 0.03)}));
    std::vector<std::int64_t> order;
    for (const auto& entry : scored) order.push_back(entry.candidate.item.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{b.id, d.id, a.id, c.id}));
}

class RecallSuggestionsTest : public RecallScoringTest {
  protected:
    // Reasons contain words and a month name, so language and time zone are fixed for the text
    // comparisons below.
    testsupport::EnglishInUTC english;
};

TEST_F(RecallSuggestionsTest, EachEntryBecomesAnExplainedSuggestion) {
    Query query;
    query.entities = {"Kestrel"};
    query.rareTerms = {"gasket"};
    // With 150 characters on either side, "gasket" lies too deep for a snippet taken from the
    // start of the text, and a snippet centred on it has to open with an ellipsis.
    const std::string filler(150, 'x');
    Item named = item("/d/kestrel.txt"), rare = item("/d/gasket.txt"), plain = item("/d/plain.txt");
    named.modified = Date::fromUnixSeconds(1741996800);  // March 2025
    // The falling fused values keep the ranking in the order named, rare, plain, which the indices
    // below rely on.
    const auto scored = score(table(
        {candidate(named, "Notes on Kestrel", 0.03), candidate(rare, filler + " the gasket " + filler, 0.02),
         candidate(plain, "Door code: 4821", 0.01)},
        query));
    const auto suggestions = Recall::Stages::suggestions(scored, query, std::nullopt, Trigger::pull);
    ASSERT_EQ(suggestions.size(), 3u);
    EXPECT_EQ(suggestions[0].reason, "Mentions Kestrel \u00b7 from March 2025");
    EXPECT_EQ(suggestions[0].snippet, "Notes on Kestrel");
    EXPECT_EQ(suggestions[0].score, scored[0].score);
    EXPECT_EQ(suggestions[0].confidence, scored[0].confidence);
    EXPECT_EQ(suggestions[0].features, scored[0].features);
    // No query name matched: the snippet centres on the first rare term.
    EXPECT_TRUE(suggestions[1].reason.starts_with("Also about \u201cgasket\u201d"));
    EXPECT_TRUE(suggestions[1].snippet.starts_with("\u2026")) << suggestions[1].snippet;
    EXPECT_NE(suggestions[1].snippet.find("gasket"), std::string::npos);
    for (const auto& suggestion : suggestions) {
        EXPECT_EQ(suggestion.line, std::nullopt);
        EXPECT_EQ(suggestion.evidence, std::nullopt);
        // A pull leaves the mark unset, which is different from the false that an ambient answer
        // gives to its later entries.
        EXPECT_EQ(suggestion.ambientEligible, std::nullopt);
    }

    // With a question each unit's text is searched for its answer line.
    const Question code{{Question::Kind::number}, {"door", "code"}};
    const auto answered = Recall::Stages::suggestions(scored, query, code, Trigger::pull);
    EXPECT_EQ(answered[2].line, matchedLine::find("Door code: 4821", code, Recall::Stages::terms(query)));
    EXPECT_NE(answered[2].line, std::nullopt);

    // For passage refinement: a text suggestion gets its passage's snippet and line there, so none here; a
    // picture keeps its own.
    Recall::Scored picture = scored[2];
    // A copy of the plain entry that differs in its kind alone, so the differences below come from
    // being a picture.
    picture.candidate.item.kind = ItemKind::image;
    // The last argument announces that passage refinement will follow. The reason is still written
    // at this point, because refinement is expected to supply just the snippet and the line.
    const auto refining = Recall::Stages::suggestions({scored[2], picture}, query, code, Trigger::pull, true);
    EXPECT_EQ(refining[0].snippet, "");
    EXPECT_EQ(refining[0].line, std::nullopt);
    EXPECT_EQ(refining[0].reason, answered[2].reason);
    EXPECT_EQ(refining[1].snippet, "Door code: 4821");
    EXPECT_EQ(refining[1].line, answered[2].line);
}

// Five candidates with fused values from 0.05 down to 0.01. The mark follows the rank alone: the
// first three get true, and the others an explicit false.
TEST_F(RecallSuggestionsTest, AnAmbientAnswerMarksItsFirstThree) {
    std::vector<Recall::Candidate> candidates;
    for (int i = 0; i < 5; ++i)
        candidates.push_back(candidate(item("/d/" + std::to_string(i) + ".txt"), "x", 0.05 - 0.01 * i));
    const auto scored = score(table(candidates));
    const auto suggestions = Recall::Stages::suggestions(scored, Query{}, std::nullopt, Trigger::ambient);
    std::vector<std::optional<bool>> marks;
    for (const auto& suggestion : suggestions) marks.push_back(suggestion.ambientEligible);
    EXPECT_EQ(marks, (std::vector<std::optional<bool>>{true, true, true, false, false}));
}

// The groups follow one another in a fixed order, in lower case. "Al" is left out as too short.
// Duplicates are kept, so "kestrel" appears three times: as an entity, as a context entity and as
// a rare term.
TEST(RecallTermsTest, MatchableThenContextThenRareTerms) {
    Query query;
    query.entities = {"Kestrel", "Al"};
    query.identifiers = {"INV-2041"};
    query.contextEntities = {"Ada", "Kestrel"};
    query.rareTerms = {"gasket", "kestrel"};
    EXPECT_EQ(Recall::Stages::terms(query),
              (std::vector<std::string>{"kestrel", "inv-2041", "ada", "kestrel", "gasket", "kestrel"}));
}

}  // namespace
}  // namespace nimbret
