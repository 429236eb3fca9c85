// Scoring of the candidates and the assembly of suggestions.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/passages/MatchedLineSearch.h"
#include "NimbretCore/passages/PassageSelector.h"
#include "NimbretCore/recall/Confidence.h"
#include "NimbretCore/recall/QueryBuilder.h"
#include "NimbretCore/recall/RecallStages.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

constexpr double secondsPerDay = 86400;

// What the context says once per run: the folder and the title tokens of what is on screen.
struct Surroundings {
    std::optional<std::string> documentPath;
    std::optional<std::string> documentFolder;
    std::unordered_set<std::string> titleTokens;
};

Surroundings surroundings(const ContextSnapshot& context) {
    Surroundings out;
    out.documentPath = context.documentPath;
    if (context.documentPath) out.documentFolder = std::string(filenames::parent(*context.documentPath));
    out.titleTokens =
        Recall::Stages::titleTokens(QueryBuilder::cleanTitle(context.windowTitle, context.appName));
    return out;
}

// How forgotten an item is, at most 1: recall favours what the user has not touched lately. From
// forgottenDays on an item is wholly forgotten, so settings whose forgottenDays is not past recentDays (or is
// 0, for messages) leave no span to divide by.
double recency(const Item& item, double days, const RankingSettings& s) {
    if (item.source == ItemSource::messages) {
        const double share = days >= s.forgottenDays ? 1.0 : days / s.forgottenDays;
        return s.recentMessageWeight + (1 - s.recentMessageWeight) * share;
    }
    if (days < s.recentDays) return s.recentWeight;
    const double rise = days >= s.forgottenDays
                            ? 1.0
                            : std::log(days / s.recentDays) / std::log(s.forgottenDays / s.recentDays);
    return s.olderWeight + (1 - s.olderWeight) * std::min(rise, 1.0);
}

// 1, lowered for an item beside the document on screen or titled like it.
double novelty(const Item& item, const Surroundings& around, const RankingSettings& s) {
    double out = 1;
    if (around.documentFolder && item.folder() == *around.documentFolder) out = s.sameFolderPenalty;
    const auto tokens = Recall::Stages::titleTokens(filenames::withoutExtension(item.title));
    if (!tokens.empty() && !around.titleTokens.empty()) {
        const auto shared = std::count_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
            return around.titleTokens.contains(t);
        });
        if (static_cast<double>(shared) / static_cast<double>(tokens.size()) >= 0.6)
            out *= s.sameTitlePenalty;
    }
    return out;
}

// Terms looked for in the text of every candidate, each with its searcher made once per run.
class TermSearch {
  public:
    explicit TermSearch(std::vector<std::string> terms) : terms_(std::move(terms)) {
        searchers_.reserve(terms_.size());
        for (const std::string& term : terms_) searchers_.emplace_back(term.begin(), term.end());
    }
    // The searchers point into terms_.
    TermSearch(const TermSearch&) = delete;
    TermSearch& operator=(const TermSearch&) = delete;

    const std::vector<std::string>& terms() const { return terms_; }

    // The first of the terms, in their order, that `haystack` holds.
    const std::string* firstIn(const std::string& haystack) const {
        for (std::size_t i = 0; i < terms_.size(); ++i) {
            const auto [begin, end] = searchers_[i](haystack.begin(), haystack.end());
            // An empty term is found at the start of any text.
            if (begin != haystack.end() || terms_[i].empty()) return &terms_[i];
        }
        return nullptr;
    }

  private:
    std::vector<std::string> terms_;
    std::vector<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searchers_;
};

}  // namespace

std::unordered_set<std::string> Recall::Stages::titleTokens(std::string_view title) {
    std::unordered_set<std::string> tokens;
    const std::string lower = lowercased(title);
    std::size_t start = 0;
    std::size_t length = 0;  // characters of the current run
    const auto close = [&](std::size_t end) {
        if (length >= 3) tokens.emplace(lower, start, end - start);
        length = 0;
    };
    forEachCharacter(lower, [&](std::string_view character) {
        const std::size_t at = static_cast<std::size_t>(character.data() - lower.data());
        if (startsWithClass(character, CharacterClass::letters) ||
            startsWithClass(character, CharacterClass::numeric)) {
            if (length++ == 0) start = at;
        } else {
            close(at);
        }
    });
    close(lower.size());
    return tokens;
}

std::vector<std::string> Recall::Stages::terms(const Query& query) {
    std::vector<std::string> out = query.matchable();
    for (std::string& term : query.contextMatchable()) out.push_back(std::move(term));
    out.insert(out.end(), query.rareTerms.begin(), query.rareTerms.end());
    return out;
}

std::vector<Recall::Scored> Recall::Stages::score(const RecallRequest& request, const Candidates& candidates,
                                                  const Evidence& focus, Date now) const {
    const Evidence& main = candidates.evidence;
    const TermSearch matchable(main.query.matchable());
    const TermSearch contextMatchable(main.query.contextMatchable());
    const TermSearch focusMatchable(focus.query.matchable());
    // Without a focus query of its own the focus evidence is the main one: its entity hit is the main one's.
    const bool focusTermsAreMain = focusMatchable.terms() == matchable.terms();
    const Surroundings around = surroundings(request.context);
    const RankingSettings& s = recall_.settings_;

    std::vector<Scored> scored;
    for (const Candidate& found : candidates.table) {
        // The document on screen is never suggested for itself.
        if (around.documentPath && found.item.path == *around.documentPath) continue;
        if (candidates.excluded.contains(found.item.id) || candidates.neverShown.contains(found.item.id))
            continue;

        Candidate candidate = found;
        Item& item = candidate.item;
        if (item.source == ItemSource::file) {
            const std::optional<Date> used = recall_.lastUsed_(item.path);
            if (used && *used > item.lastUsed.value_or(distantPast)) {
                item.lastUsed = used;
                try {
                    recall_.store_->touch(item.path, *used);
                } catch (const std::exception&) {
                    // The suggestion still shows the new date; the store learns it on a later run.
                }
            }
        }
        const double days = std::max(0.0, (now - item.lastTouched()) / secondsPerDay);
        const double forgotten = recency(item, days, s);
        const double novel = novelty(item, around, s);

        const std::string haystack = lowercased(candidate.unit.text + " " + item.title);
        const std::string* term = matchable.firstIn(haystack);
        const bool entity = term != nullptr;
        double boost = entity ? s.entityBoost : 1;
        if (!term) {
            term = contextMatchable.firstIn(haystack);
            if (term) boost = s.contextEntityBoost;
        }
        const double aggregate = candidate.aggregate();

        const Unit& unit = candidate.unit;
        Features features{
            .cosine = focus.cosine(unit),
            .zScore = focus.zScore(unit),
            .agreement = focus.agreement(unit),
            .entityHit = focusTermsAreMain ? entity : focusMatchable.firstIn(haystack) != nullptr,
            .daysSinceTouched = days,
            .fused = aggregate,
            .forgotten = forgotten,
            .novelty = novel,
            .recallIntent = main.query.recallIntent};

        // An item touched lately is probably already on the user's mind: an unasked suggestion of it is
        // worth less.
        const bool recent = item.source != ItemSource::messages && days < s.recentDays;
        const double ambient = recent && request.trigger == Trigger::ambient ? s.recentAmbientConfidence : 1;

        double confidence = ambient * Confidence::estimate(features);
        if (item.source != ItemSource::messages) {
            // The unit must also hold up against the whole context, not only against the focused text.
            Features judged = features;
            judged.cosine = main.cosine(unit);
            judged.zScore = main.zScore(unit);
            judged.agreement = main.agreement(unit);
            judged.entityHit = entity;
            confidence = std::min(confidence, ambient * Confidence::estimate(judged));
        }
        Features withoutIntent = features;
        withoutIntent.recallIntent = false;
        const double estimate = Confidence::estimate(withoutIntent);
        const double score = novel * (forgotten * aggregate) * boost * (ambient * estimate + 0.25);

        scored.push_back(Scored{std::move(candidate), score, features,
                                term ? std::optional<std::string>(*term) : std::nullopt, confidence});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    return scored;
}

std::vector<Suggestion> Recall::Stages::suggestions(const std::vector<Scored>& scored, const Query& query,
                                                    const std::optional<Question>& question, Trigger trigger,
                                                    bool refining) {
    const std::vector<std::string> runTerms = question ? terms(query) : std::vector<std::string>{};
    const std::optional<std::string> rareTerm =
        query.rareTerms.empty() ? std::nullopt : std::optional<std::string>(query.rareTerms.front());
    std::vector<Suggestion> out;
    out.reserve(scored.size());
    for (std::size_t i = 0; i < scored.size(); ++i) {
        const Scored& entry = scored[i];
        const Item& item = entry.candidate.item;
        const Unit& unit = entry.candidate.unit;
        Suggestion suggestion{
            .item = item,
            .unit = unit,
            .reason = reason(item, unit, entry.matched, query),
            .snippet = {},
            .score = entry.score,
            .confidence = entry.confidence,
            .features = entry.features,
            .line = std::nullopt,
            .evidence = std::nullopt,
            .ambientEligible = trigger == Trigger::ambient ? std::optional<bool>(i < 3) : std::nullopt,
        };
        // Refinement replaces both with those of the chosen passage.
        if (!refining || !PassageSelector::rebuilds(suggestion)) {
            suggestion.snippet = snippet(unit.text, entry.matched ? entry.matched : rareTerm);
            if (question) suggestion.line = matchedLine::find(unit.text, *question, runTerms);
        }
        out.push_back(std::move(suggestion));
    }
    return out;
}

}  // namespace nimbret
