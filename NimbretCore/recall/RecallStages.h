#pragma once

// The stages of a recall run and the values they hand each other. For the run and the tests of its stages:
// callers outside the recall use Recall.h.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "NimbretCore/passages/Question.h"
#include "NimbretCore/recall/Query.h"
#include "NimbretCore/recall/Recall.h"
#include "NimbretCore/records/Features.h"
#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/Suggestion.h"
#include "NimbretCore/records/Unit.h"
#include "platform/concurrency/ContinuousClock.h"

namespace nimbret {

// The three ranked hit lists of one query vector, best first: text units and image units of the vector
// index, and the full-text hits.
struct Recall::Hits {
    std::vector<VectorIndex::Hit> text{};
    std::vector<VectorIndex::Hit> image{};
    std::vector<IndexStore::TextHit> fullText{};
};

// The fused score of each unit found, in the order units were first met (text hits, image hits, then
// full-text hits, each in rank order). That order decides which of two equally scored units of one item
// stands for it, and the order in which candidates are scored.
class Recall::FusedTable {
  public:
    // The entry of `unitID`, made with 0 when absent.
    double& operator[](std::int64_t unitID);
    const std::vector<std::pair<std::int64_t, double>>& entries() const { return entries_; }

  private:
    std::vector<std::pair<std::int64_t, double>> entries_;
    std::unordered_map<std::int64_t, std::size_t> positions_;
};

// One item found: its unit with the highest fused score and a bonus for its other units.
struct Recall::Candidate {
    Item item;
    Unit unit;
    // The unit's fused score.
    double fused = 0;
    // 0.1 times the fused scores of the item's other units, summed.
    double extra = 0;

    // fused + min(0.5 × fused, extra): the other units add at most half of the best one's score.
    double aggregate() const;

    bool operator==(const Candidate&) const = default;
};

// The mean and the deviation of a list of similarities.
struct Recall::Statistics {
    double mean = 0;
    double deviation = 1;
    bool operator==(const Statistics&) const = default;
};

// What a candidate's unit is judged against: the vector score of every unit a vector search returned,
// the statistics of those scores per unit kind, and the places ([decimal item identifier, locator key])
// the full-text search found.
struct Recall::Evidence {
    Query query;
    std::unordered_map<std::int64_t, double> cosines;
    Statistics text;
    Statistics image;
    std::set<std::pair<std::string, std::string>> fullTextKeys;

    // The unit's vector score, 0 when no vector search returned it.
    double cosine(const Unit& unit) const;
    // The unit's vector score as a standard score among the hits of its kind; 0 without a score.
    double zScore(const Unit& unit) const;
    // Whether a vector search returned the unit and the full-text search found its item at its locator
    // (possibly through another unit of that place).
    bool agreement(const Unit& unit) const;
};

// The candidates of a run, with what scoring judges and filters them by.
struct Recall::Candidates {
    // One per item, in the order of the fused table.
    std::vector<Candidate> table;
    // The evidence of the main query and its hits.
    Evidence evidence;
    // Items the user asked never to be shown, and items the request excludes.
    std::unordered_set<std::int64_t> neverShown;
    std::unordered_set<std::int64_t> excluded;
};

// A kept candidate with its score and what the score was made of.
struct Recall::Scored {
    // Its item carries the refreshed last-used date.
    Candidate candidate;
    double score = 0;
    Features features;
    // The query term (lowercase) found in the unit's text or the item's title.
    std::optional<std::string> matched;
    double confidence = 0;
};

// What the last stage of a run needs of the run.
struct Recall::Ending {
    std::int64_t limit = 0;
    // The focus vector when the run made one, else the main query vector.
    std::vector<float> queryVector;
    // The items the response leaves out: the never-shown items as the candidates read them, and those
    // the request excludes.
    std::unordered_set<std::int64_t> excluded;
    std::optional<Question> question;
    // The main query.
    Query query;
    // When the run started, on the recall's `clock`.
    ContinuousClock::time_point started;
};

// The stages of Recall::run, over the store, the vector index, the embedder, the settings, the passage
// selector, the Messages reader, the last-used lookup and the clock of the recall they are made for, as they
// are when a stage runs. Holds a reference to that recall, which must outlive it; safe for concurrent use as
// the recall is.
class Recall::Stages {
  public:
    explicit Stages(const Recall& recall) : recall_(recall) {}

    // ---- The query and its hits ----

    // The text vector with the picture mixed in: (1 − pictureWeight) × text + pictureWeight × picture over
    // the shorter length, scaled to unit length (a zero vector stays as it is).
    std::vector<float> mixed(const std::vector<float>& text, const std::vector<float>& picture) const;

    // The full-text hits of `expression`, none when the search fails.
    std::vector<IndexStore::TextHit> fullText(const std::string& expression) const;

    // ---- Rank fusion ----

    // Weighted reciprocal rank fusion: the r-th element of `unitIDs` (from 1) adds weight / (rrfK + r) to its
    // entry of `table`. An identifier listed twice counts twice.
    void fuse(std::span<const std::int64_t> unitIDs, FusedTable& table, double weight) const;

    // n = 0: mean 0, deviation 1; n = 1: the value and 1; otherwise the mean and the sample deviation, at
    // least 0.01.
    static Statistics meanAndDeviation(std::span<const double> values);

    // The candidates of the main query's hits: the hits fused with the text, image and full-text weights,
    // the fused units and their items read from the store in one batch each (units or items that are gone
    // are left out), one candidate per item, the main evidence, the never-shown set and `exclude` as a set.
    // Throws the store's DatabaseError.
    Candidates candidates(const Query& query, const Hits& hits, std::span<const std::int64_t> exclude) const;

    // The evidence of a focus query's hits; they create no candidate. Reads the units of the full-text hits
    // in one batch. Throws the store's DatabaseError.
    Evidence focusEvidence(const Query& focusQuery, const Hits& hits) const;

    // ---- Scoring ----

    // The candidates that may be shown, scored and sorted by score, highest first (equal scores keep the
    // order of `candidates.table`). Dropped: the document `request.context` shows, excluded and never-shown
    // items. A file item whose desktop last-used date is later than its own takes that date, here and in the
    // store (a failed write is ignored). Ages are measured at `now`. The score multiplies novelty (same
    // folder, same title as the context), recency (how forgotten the item is), the aggregate fused score,
    // the entity boost and the confidence estimate; `focus` is the evidence of the focus hits, or the main
    // evidence when there were none. Never fails.
    std::vector<Scored> score(const RecallRequest& request, const Candidates& candidates,
                              const Evidence& focus, Date now) const;

    // How many of the first entries of `scored` the response can use (respond refines the first 48 that are
    // not repeated chat messages, when it refines): with passage refinement, those up to and with the 48th
    // that respond keeps; else all of them. The rest need no suggestion.
    std::size_t respondable(const std::vector<Scored>& scored) const;

    // One suggestion per scored entry, in order, with its reason and snippet, the matched line of the unit's
    // text when there is a question, no evidence, and for an ambient trigger the mark of the first three.
    // When `refining`, a suggestion that passage refinement rebuilds (PassageSelector::rebuilds) is made
    // without snippet and matched line: refinement gives it those of its passage.
    static std::vector<Suggestion> suggestions(const std::vector<Scored>& scored, const Query& query,
                                               const std::optional<Question>& question, Trigger trigger,
                                               bool refining = false);

    // The query's terms a matched line looks for: its matchable terms, its context matchable terms and its
    // rare terms, in order, duplicates kept.
    static std::vector<std::string> terms(const Query& query);

    // The lowercased words of a title: maximal runs of letters and numbers of at least 3 characters.
    static std::unordered_set<std::string> titleTokens(std::string_view title);

    // ---- Selection ----

    // Vectors by identifier: stored unit vectors by unit, cached passage vectors by item.
    using VectorMap = std::unordered_map<std::int64_t, std::vector<float>>;

    // The suggestions less the text units of chat messages that repeat an earlier one's text in the same
    // chat. For a recall without a Messages reader, whose passages cannot tell such repeats apart.
    static std::vector<Suggestion> withoutRepeatedMessages(std::vector<Suggestion> suggestions);

    // The suggestions whose unit and item are still stored unchanged, visible and indexed, at most 24, each
    // text unit of an item that is not a picture carrying its whole non-empty text as its evidence (one
    // source from UTF-16 offset 0, the suggestion's cosine). For an embedder without passage refinement.
    // Throws the store's DatabaseError.
    std::vector<Suggestion> withWholeUnitEvidence(std::vector<Suggestion> suggestions) const;

    // Up to `limit` of `suggestions` by maximal marginal relevance, in the order chosen: each next choice has
    // the highest G × diversity × score / reference score − t × (1 − diversity), the earliest on a tie,
    // where the reference score is the first suggestion's (at least the smallest positive normal double), G
    // is 0.85 for a suggestion whose non-empty folder was chosen already, else 1, and t its highest
    // similarity with those chosen (not computed at diversity 1, where it weighs nothing). Nothing for a
    // limit below 1.
    std::vector<Suggestion> diversified(const std::vector<Suggestion>& suggestions, std::int64_t limit,
                                        const VectorMap& unitVectors, const VectorMap& passageVectors) const;

    // The dot product, summed in single precision over the shorter length, of the two suggestions' vectors:
    // each one's cached passage vector (by item) when there is one, else its unit's stored vector; 0 when
    // either has none.
    static double similarity(const Suggestion& a, const Suggestion& b, const VectorMap& unitVectors,
                             const VectorMap& passageVectors);

    // The response of a run from its scored suggestions: repeated chat messages dropped without a Messages
    // reader; the first 48 refined by the passage selector when the embedder can, else whole-unit evidence
    // for those still current; the first 24 of those diversified down to `limit` over their stored and
    // cached vectors (a failed vector read leaves only the cached ones; at diversity 1 none are read); the
    // query's summary and the milliseconds since `started`. Throws the store's, the selector's and the
    // embedder's errors, and CancellationError when the job was cancelled before the response is made.
    RecallResponse respond(std::vector<Suggestion> suggestions, const Ending& run) const;

    // ---- Reasons and snippets ----

    // Why a suggestion is suggested and how old it is, its parts joined by " · ":
    // - "Mentions " and the matched entity (a lowercase entity found in the unit's text and title), shown as
    //   the query writes it (the first of its entities, context entities and identifiers that lowercases to
    //   it, else as given); without one, "Also about “term”" for the first rare term that the lowercased unit
    //   text followed directly by the item's title holds; else "Related" for a text unit and "Looks related"
    //   for an image;
    // - "last opened " and the month and year of the last use when the item was opened after its last change,
    //   else "from " and those of the change, in the process's current locale and time zone;
    // - for a page unit, "page " and its number.
    // Pure apart from the locale and time zone; never fails.
    static std::string reason(const Item& item, const Unit& unit, const std::optional<std::string>& entity,
                              const Query& query);

    // An excerpt of `text` of at most 160 characters (162 with its marks), white space runs collapsed to one
    // space (nothing trimmed): the whole text when it is that short; else the window of 160 characters that
    // starts 60 characters before the first occurrence of `term` (ignoring case; at the text's start when
    // fewer precede it), with "…" where the window cuts the text; else, without the term, the first 160
    // characters and "…". Windows are counted in characters, so none splits one. Never fails.
    static std::string snippet(std::string_view text, const std::optional<std::string>& term);

  private:
    const Recall& recall_;
};

}  // namespace nimbret
