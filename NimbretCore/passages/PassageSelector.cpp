#include "NimbretCore/passages/PassageSelector.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "NimbretCore/passages/EvidenceRevalidation.h"
#include "NimbretCore/passages/MatchedLineSearch.h"
#include "NimbretCore/passages/MessagePassages.h"
#include "NimbretCore/passages/PassageCutting.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "platform/foundation/Hash.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

bool isMessagePhoto(const Item& item) {
    return item.source == ItemSource::messages && item.kind == ItemKind::image;
}

// A picture suggestion is never refined: an image item, unless it is a message photo suggested by the text
// of its thread (its text unit at chunk 0).
bool isPictureSuggestion(const Suggestion& suggestion) {
    if (suggestion.item.kind != ItemKind::image) return false;
    return !(suggestion.item.source == ItemSource::messages && suggestion.unit.kind == UnitKind::text &&
             suggestion.unit.locator == Locator::chunk(0));
}

bool isRefinable(const Suggestion& suggestion) {
    return suggestion.unit.kind != UnitKind::image && !isPictureSuggestion(suggestion);
}

// The dot product over the shorter of the two vectors, summed in single precision.
double cosine(const std::vector<float>& query, const std::vector<float>& vector) {
    const std::size_t n = std::min(query.size(), vector.size());
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += query[i] * vector[i];
    return static_cast<double>(sum);
}

bool sameText(const PassageEvidence::Source& a, const PassageEvidence::Source& b) {
    if (a.message && b.message)
        return a.message->guid == b.message->guid && a.message->chatID == b.message->chatID;
    return !a.message && !b.message && a.unitID == b.unitID;
}

// Two sources overlap when they lie in the same text and share at least half of the shorter range.
bool overlap(const PassageEvidence::Source& a, const PassageEvidence::Source& b) {
    if (!sameText(a, b)) return false;
    const std::int64_t start = std::max(a.utf16Location, b.utf16Location);
    const std::int64_t end = std::min(a.utf16Location + a.utf16Length, b.utf16Location + b.utf16Length);
    const std::int64_t shared = std::max<std::int64_t>(end - start, 0);
    return 2 * shared >= std::min(a.utf16Length, b.utf16Length);
}

bool isDuplicate(const Suggestion& a, const Suggestion& b) {
    if (a.item.id == b.item.id) return true;
    if (!a.evidence || !b.evidence) return false;
    for (const PassageEvidence::Source& x : a.evidence->sources) {
        for (const PassageEvidence::Source& y : b.evidence->sources) {
            if (overlap(x, y)) return true;
        }
    }
    return false;
}

// One passage a suggestion may be rebuilt around: a cut of its unit text, made into a Passage only when it
// is the best, or one of its chat thread's passages. The views point into the suggestion or the thread.
struct Offer {
    std::string_view title;
    std::string_view text;
    const Passage* threadPassage = nullptr;
    PassageCut cut{};
};

// A document (title and text) as a view, for choosing without copying every offer's text.
struct DocumentView {
    std::string_view title;
    std::string_view text;
    bool operator==(const DocumentView&) const = default;
};

struct DocumentViewHash {
    std::size_t operator()(const DocumentView& document) const noexcept {
        return hashValues(document.title, document.text);
    }
};

// An offer taken for scoring, with the position of its document among those chosen.
struct Taken {
    const Offer* offer;
    std::size_t document;
};

// The offers of one suggestion in taking order: with a question, those in which matchedLine::find finds a
// line for it and `terms`, or all of them when none has one; then spreadOrder.
std::vector<Offer> narrowed(std::vector<Offer> offers, const std::optional<Question>& question,
                            const std::vector<std::string>& terms) {
    if (question) {
        std::vector<Offer> answering;
        for (const Offer& offer : offers) {
            if (matchedLine::find(offer.text, *question, terms)) answering.push_back(offer);
        }
        if (!answering.empty()) offers = std::move(answering);
    }
    return spreadOrder(std::move(offers));
}

struct ScoredPassage {
    const Offer* offer;
    double cosine;
    std::size_t characters;
};

// The highest cosine, then the fewest characters, then the earliest.
std::optional<ScoredPassage> bestPassage(const std::vector<Taken>& taken, const std::vector<float>& query,
                                         const std::vector<std::vector<float>>& vectors) {
    std::optional<ScoredPassage> best;
    for (const Taken& entry : taken) {
        ScoredPassage scored{entry.offer, cosine(query, vectors[entry.document]),
                             characterCount(entry.offer->text)};
        if (!best || scored.cosine > best->cosine ||
            (scored.cosine == best->cosine && scored.characters < best->characters)) {
            best = scored;
        }
    }
    return best;
}

Suggestion rebuilt(const Suggestion& received, const Passage& passage, const ScoredPassage& best,
                   bool messagePassagesInUse, const std::optional<Question>& question,
                   const std::vector<std::string>& terms) {
    const double support = std::min(
        std::max(best.cosine, 0.0) / std::max(received.features.cosine, PassageSelector::supportFloor), 1.0);
    Suggestion suggestion = received;
    suggestion.item = passage.item;
    suggestion.unit = passage.unit;
    // A thread message's unit renders the whole thread; the suggestion speaks of the message itself.
    if (messagePassagesInUse && passage.item.source == ItemSource::messages)
        suggestion.unit.text = passage.text;
    suggestion.snippet = passage.text;
    suggestion.score = support * received.score;
    suggestion.confidence = support * received.confidence;
    suggestion.line = question ? matchedLine::find(passage.text, *question, terms) : std::nullopt;
    suggestion.evidence = PassageEvidence{passage.text, passage.sources, best.cosine};
    return suggestion;
}

}  // namespace

PassageSelector::Revalidation PassageSelector::storeRevalidation() {
    return {keepingCurrentMessageEvidence, keepingCurrentUnitEvidence};
}

PassageSelector::PassageSelector(Revalidation revalidation, std::size_t maximumDocuments)
    : maximumDocuments(maximumDocuments), revalidation_(std::move(revalidation)) {
    if (maximumDocuments < 1 || maximumDocuments > cacheLimit)
        throw std::invalid_argument("maximumDocuments must lie between 1 and the cache limit");
    if (!revalidation_.messagePass || !revalidation_.unitPass)
        throw std::invalid_argument("both revalidation passes are required");
}

std::vector<Suggestion> PassageSelector::select(const std::vector<Suggestion>& suggestions,
                                                const std::vector<float>& query, const Embedder& embedder,
                                                IndexStore& store, const MessagesReader* messages,
                                                const std::unordered_set<std::int64_t>& excluded,
                                                const std::optional<Question>& question,
                                                const std::vector<std::string>& terms) {
    const std::optional<MessagePassageMap> threadPassages =
        messagePassages(suggestions, messages ? &messages->database() : nullptr, store, excluded);
    const bool messagePassagesInUse = threadPassages.has_value();

    // Every suggestion's offers in taking order.
    std::vector<std::vector<Offer>> offers(suggestions.size());
    std::size_t longest = 0;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        checkCancellation();
        const Suggestion& suggestion = suggestions[i];
        if (!isRefinable(suggestion)) continue;
        std::vector<Offer> found;
        if (!messagePassagesInUse || suggestion.item.source != ItemSource::messages) {
            const std::string_view text = suggestion.unit.text;
            for (const PassageCut& cut : passageCuts(text))
                found.push_back({suggestion.item.title, cut.range.of(text), nullptr, cut});
        } else if (auto entry = threadPassages->find(suggestion.item.id); entry != threadPassages->end()) {
            for (const Passage& passage : entry->second)
                found.push_back({passage.item.title, passage.text, &passage, {}});
        }
        offers[i] = narrowed(std::move(found), question, terms);
        longest = std::max(longest, offers[i].size());
    }

    // Choosing in turns: every suggestion's first offer, then every second one, and so on, so that the
    // first and last passages of all suggestions come before the middle ones of any.
    std::vector<DocumentView> chosen;
    std::unordered_map<DocumentView, std::size_t, DocumentViewHash> chosenPositions;
    std::vector<std::vector<Taken>> taken(suggestions.size());
    for (std::size_t r = 0; r < longest; ++r) {
        for (std::size_t i = 0; i < suggestions.size(); ++i) {
            if (r >= offers[i].size()) continue;
            const Offer& offer = offers[i][r];
            const DocumentView document{offer.title, offer.text};
            if (const auto found = chosenPositions.find(document); found != chosenPositions.end()) {
                taken[i].push_back({&offer, found->second});
                continue;
            }
            if (chosen.size() >= maximumDocuments) continue;
            chosenPositions.emplace(document, chosen.size());
            // Turns visit a suggestion's offers in their order, so its taken ones keep that order.
            taken[i].push_back({&offer, chosen.size()});
            chosen.push_back(document);
        }
    }

    std::vector<EmbeddingDocument> documents;
    documents.reserve(chosen.size());
    for (const DocumentView& view : chosen)
        documents.push_back({std::string(view.title), std::string(view.text)});
    std::vector<std::vector<float>> vectors(documents.size());
    std::vector<std::size_t> missing;
    {
        std::lock_guard lock(cacheMutex_);
        for (std::size_t k = 0; k < documents.size(); ++k) {
            if (auto found = cache_.find(documents[k]); found != cache_.end())
                vectors[k] = found->second;
            else
                missing.push_back(k);
        }
    }

    for (std::size_t start = 0; start < missing.size(); start += documentsPerCall) {
        checkCancellation();
        const std::size_t end = std::min(start + documentsPerCall, missing.size());
        std::vector<EmbeddingDocument> batch;
        for (std::size_t k = start; k < end; ++k) batch.push_back(documents[missing[k]]);
        std::vector<std::vector<float>> embedded = embedder.embedPassages(batch);
        if (embedded.size() != batch.size()) throw CancellationError();
        for (std::size_t k = start; k < end; ++k) vectors[missing[k]] = std::move(embedded[k - start]);
    }

    checkCancellation();
    {
        std::lock_guard lock(cacheMutex_);
        // Bounded by emptying it whole: entries are never evicted one by one.
        if (!cache_.empty() && cache_.size() + documents.size() > cacheLimit) cache_.clear();
        for (std::size_t k = 0; k < documents.size(); ++k) cache_[documents[k]] = vectors[k];
    }

    std::vector<Suggestion> result;
    std::unordered_map<std::size_t, Item> photos;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        const Suggestion& suggestion = suggestions[i];
        if (excluded.contains(suggestion.item.id)) continue;
        if (!rebuilds(suggestion)) {
            result.push_back(suggestion);
            continue;
        }
        const std::optional<ScoredPassage> best = bestPassage(taken[i], query, vectors);
        if (!best) continue;
        if (isMessagePhoto(suggestion.item)) photos.emplace(result.size(), suggestion.item);
        const Offer& offer = *best->offer;
        if (offer.threadPassage) {
            result.push_back(
                rebuilt(suggestion, *offer.threadPassage, *best, messagePassagesInUse, question, terms));
        } else {
            const Passage passage = passageAt(suggestion.unit.text, offer.cut, suggestion.item,
                                              suggestion.unit, std::nullopt, suggestion.item.modified);
            result.push_back(rebuilt(suggestion, passage, *best, messagePassagesInUse, question, terms));
        }
    }

    if (messagePassagesInUse)
        result = revalidation_.messagePass(std::move(result), photos, *messages, excluded);
    result = revalidation_.unitPass(std::move(result), store, excluded);

    std::stable_sort(result.begin(), result.end(),
                     [](const Suggestion& a, const Suggestion& b) { return a.score > b.score; });

    std::vector<Suggestion> kept;
    for (Suggestion& suggestion : result) {
        const bool repeats = std::any_of(kept.begin(), kept.end(), [&](const Suggestion& better) {
            return isDuplicate(better, suggestion);
        });
        if (!repeats) kept.push_back(std::move(suggestion));
    }
    return kept;
}

bool PassageSelector::rebuilds(const Suggestion& suggestion) {
    return isRefinable(suggestion) && !suggestion.unit.text.empty();
}

std::unordered_map<std::int64_t, std::vector<float>> PassageSelector::cachedVectors(
    const std::vector<Suggestion>& suggestions) const {
    std::unordered_map<std::int64_t, std::vector<float>> found;
    std::lock_guard lock(cacheMutex_);
    for (const Suggestion& suggestion : suggestions) {
        if (!suggestion.evidence) continue;
        auto cached = cache_.find(EmbeddingDocument{suggestion.item.title, suggestion.evidence->text});
        if (cached != cache_.end()) found.emplace(suggestion.item.id, cached->second);
    }
    return found;
}

std::size_t PassageSelector::cachedDocumentCount() const {
    std::lock_guard lock(cacheMutex_);
    return cache_.size();
}

}  // namespace nimbret
