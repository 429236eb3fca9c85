// The order of one recall run: the picture and the query, the query vector, the three searches, then fusion,
// the focus query, scoring and the response, with a cancellation check between the stages.

#include <memory>

#include "NimbretCore/recall/QueryBuilder.h"
#include "NimbretCore/recall/RecallError.h"
#include "NimbretCore/recall/RecallStages.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/database/DatabaseError.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

constexpr int textHits = 200;
constexpr int imageHits = 60;
constexpr int fullTextHits = 100;
// A dense text of at least this many characters is worth embedding on its own.
constexpr std::size_t shortestEmbeddedText = 12;

// The only vector the embedder made of `text`, checked against the vector index.
std::vector<float> queryVector(const Embedder& embedder, const std::string& text) {
    std::vector<std::vector<float>> vectors = embedder.embedQueries({text});
    if (vectors.empty()) throw RecallError::missingVector();
    return std::move(vectors.front());
}

void requireFits(const std::vector<float>& vector, const VectorIndex& index) {
    if (vector.size() != index.dimension()) throw RecallError::wrongLength(vector.size(), index.dimension());
}

// The snapshot of what the user selected or is typing in, without the rest of the screen.
ContextSnapshot focusSnapshot(const ContextSnapshot& context) {
    ContextSnapshot focus;
    focus.appName = context.appName;
    focus.selection = context.selection;
    focus.focusedText = context.focusedText;
    focus.origin = ContextSnapshot::Origin::accessibility;
    focus.capturedAt = Date::now();
    return focus;
}

}  // namespace

IndexStore::DocumentFrequencies Recall::frequencies(const std::vector<std::string>& words) const {
    try {
        // Whether a word is rare is all the query builder asks of its count.
        return store_->documentFrequencies(words, QueryBuilder::rarityLimit);
    } catch (const db::DatabaseError&) {
        // Without counts the query simply has no rare terms.
        return {};
    }
}

RecallResponse Recall::run(const RecallRequest& request, Date now) const {
    checkCancellation();
    const Stages stages(*this);
    const ContinuousClock::time_point started = clock_->now();
    const auto millisecondsSince = [this](ContinuousClock::time_point start) {
        return millisecondsBetween(start, clock_->now());
    };
    const std::shared_ptr<SearchTrace> trace = SearchTrace::current.get();
    const QueryBuilder::FrequencyLookup lookup = [this](const std::vector<std::string>& words) {
        return frequencies(words);
    };

    const std::optional<std::vector<float>> picture = pictureVector(request.context);
    ContextSnapshot snapshot = request.context;
    // A title that only repeats the picture's file name says nothing about the picture.
    if (picture && snapshot.documentPath &&
        titleNamesDocument(snapshot.windowTitle, *snapshot.documentPath, snapshot.appName)) {
        snapshot.windowTitle.clear();
    }
    const Query query = QueryBuilder::build(snapshot, lookup);
    if (trace) trace->addPreparationMilliseconds(millisecondsSince(started));
    checkCancellation();

    std::vector<float> vector;
    if (characterCount(query.dense) >= shortestEmbeddedText || !query.entities.empty()) {
        vector = queryVector(*embedder_, query.dense);
        if (picture) vector = stages.mixed(vector, *picture);
    } else if (picture) {
        vector = *picture;
    } else {
        RecallResponse response;
        response.query = query.summary();
        return response;
    }
    checkCancellation();
    requireFits(vector, *vectors_);

    Hits hits;
    auto instant = clock_->now();
    hits.text = vectors_->search(vector, UnitKind::text, textHits);
    checkCancellation();
    hits.image = vectors_->search(vector, UnitKind::image, imageHits);
    if (trace) trace->addVectorMilliseconds(millisecondsSince(instant));
    checkCancellation();
    instant = clock_->now();
    hits.fullText = stages.fullText(query.fullText());
    if (trace) trace->addFullTextMilliseconds(millisecondsSince(instant));
    checkCancellation();

    const ContinuousClock::time_point rankingStart = clock_->now();
    try {
        const Candidates found = stages.candidates(query, hits, request.exclude);
        std::optional<Question> question = Question::detect(request.context);

        std::optional<Evidence> focus;
        std::vector<float> focusVector;
        if (!found.table.empty()) {
            const ContextSnapshot focusContext = focusSnapshot(request.context);
            const Query focusQuery = QueryBuilder::build(focusContext, lookup);
            if (characterCount(focusQuery.dense) >= shortestEmbeddedText) {
                question = Question::detect(focusContext);
                if (focusQuery.dense != query.dense) {
                    focusVector = queryVector(*embedder_, focusQuery.dense);
                    checkCancellation();
                    requireFits(focusVector, *vectors_);
                    Hits focusHits;
                    focusHits.text = vectors_->search(focusVector, UnitKind::text, textHits);
                    focusHits.image = vectors_->search(focusVector, UnitKind::image, imageHits);
                    focusHits.fullText = stages.fullText(focusQuery.fullText());
                    focus = stages.focusEvidence(focusQuery, focusHits);
                }
            }
        }

        std::vector<Scored> scored = stages.score(request, found, focus ? *focus : found.evidence, now);
        // Reasons and snippets are made only for the entries the response can show.
        scored.resize(stages.respondable(scored));
        Ending ending;
        ending.limit = request.limit;
        ending.queryVector = focus ? std::move(focusVector) : std::move(vector);
        // The never-shown items are read once per run; the passage selector leaves them out as read here.
        ending.excluded = found.excluded;
        ending.excluded.insert(found.neverShown.begin(), found.neverShown.end());
        ending.question = question;
        ending.query = query;
        ending.started = started;
        RecallResponse response = stages.respond(stages.suggestions(scored, query, question, request.trigger,
                                                                    embedder_->supportsPassageRefinement()),
                                                 ending);
        if (trace) trace->addRankingMilliseconds(millisecondsSince(rankingStart));
        return response;
    } catch (...) {
        if (trace) trace->addRankingMilliseconds(millisecondsSince(rankingStart));
        throw;
    }
}

std::vector<IndexStore::TextHit> Recall::Stages::fullText(const std::string& expression) const {
    try {
        return recall_.store_->fullText(expression, fullTextHits);
    } catch (const db::DatabaseError&) {
        // The vector hits still stand without the full-text ones.
        return {};
    }
}

}  // namespace nimbret
