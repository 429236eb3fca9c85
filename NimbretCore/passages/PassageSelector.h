#pragma once

// Refining recall's top suggestions: each text suggestion is rebuilt around the one short passage of its text
// (or of its chat thread) closest to the query, its score and confidence scaled by how well that passage
// supports it; the evidence is checked against the stores once more, and the result comes back sorted by
// score without repeats. Passage vectors are kept in a cache shared by every request, so that a search typed
// letter by letter does not embed the same passages again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/embedding/EmbeddingDocument.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/passages/Passage.h"
#include "NimbretCore/passages/Question.h"
#include "NimbretCore/records/Suggestion.h"
#include "NimbretCore/store/IndexStore.h"

namespace nimbret {

// The passage selector of the engine: one instance, created with recall, serves every request for the life
// of the engine. Safe for concurrent use: its only shared state is the cache, behind `cacheMutex_`, which is
// held only to look vectors up or store them and never while embedding.
class PassageSelector {
  public:
    // Passage documents embedded in one call of the embedder.
    static constexpr std::size_t documentsPerCall = 8;
    // The cache is emptied whole when a request would take it past this many documents.
    static constexpr std::size_t cacheLimit = 512;
    // The least unit cosine a passage's support is measured against.
    static constexpr double supportFloor = 0.05;

    // The last check of the rebuilt suggestions against the stores; each pass only removes suggestions and
    // keeps the order of the rest.
    struct Revalidation {
        // Against the chat database (run only with a Messages reader). Takes the suggestions, the received
        // message-photo item of each suggestion rebuilt from one (by its position), the reader and the
        // items to leave out.
        std::function<std::vector<Suggestion>(std::vector<Suggestion>,
                                              const std::unordered_map<std::size_t, Item>&,
                                              const MessagesReader&, const std::unordered_set<std::int64_t>&)>
            messagePass;
        // Against the index store (always run). Takes the suggestions, the store and the items to leave out.
        std::function<std::vector<Suggestion>(std::vector<Suggestion>, IndexStore&,
                                              const std::unordered_set<std::int64_t>&)>
            unitPass;
    };

    // The engine's revalidation: keepingCurrentMessageEvidence and keepingCurrentUnitEvidence.
    static Revalidation storeRevalidation();

    // `maximumDocuments`: the most distinct passage documents scored in one request (recall uses 144).
    // Requires 1 ≤ maximumDocuments ≤ cacheLimit, so that the cache never outgrows its limit, and both passes
    // of `revalidation`; throws std::invalid_argument otherwise.
    explicit PassageSelector(Revalidation revalidation = storeRevalidation(),
                             std::size_t maximumDocuments = 144);
    PassageSelector(const PassageSelector&) = delete;
    PassageSelector& operator=(const PassageSelector&) = delete;

    const std::size_t maximumDocuments;

    // The suggestions rebuilt around their best passages, sorted by score (highest first, stable), without
    // repeats.
    //
    // - Picture suggestions (items of kind image, except a message photo suggested by its thread text at
    // chunk
    //   0), suggestions of image units and those of an empty unit text pass unchanged.
    // - Every other suggestion's candidates are the passages of its unit text, or, for a chat message when
    //   `messages` is given, the passages of its thread (messagePassages); with a question, only those
    //   holding an answering line when any does. Candidates are taken in spread order, one position of every
    //   suggestion's list after another, until `maximumDocuments` distinct documents (the item's title and
    //   the passage text) are chosen. Documents missing from the cache are embedded through
    //   `embedder.embedPassages` (the scheduled embedder runs them at interactive priority), 8 per call.
    // - The best passage has the highest cosine with `query` (dot product over the shorter length), then the
    //   fewest characters, then comes first. The suggestion takes its item and unit (the unit's text becomes
    //   the passage for a thread message), the passage as snippet and evidence, its matched line when there
    //   is a question, and score and confidence times min(max(c, 0) / max(unit cosine, 0.05), 1). A text
    //   suggestion without a scored passage is left out.
    // - Suggestions whose item is in `excluded` are left out, and so are those whose evidence no longer reads
    //   as shown in the chat database (when `messages` is given) and the index store. `excluded` holds the
    //   items the request leaves out: the never-shown items as the caller read them for the request, and
    //   those it excludes; the selector does not read the never-shown items again.
    // - A suggestion repeats a better one when they share the item, or when a source of the one and a source
    //   of the other lie in the same text (same message guid and chat, or same unit when neither is a
    //   message) and overlap by at least half the shorter range.
    //
    // Throws the index store's error of a failed read and the embedder's error; CancellationError when the
    // calling job is cancelled (checked before each suggestion's candidates, each embedding call and the
    // cache update) or when the embedder answers with the wrong number of vectors. A failed call returns
    // nothing and stores none of its vectors.
    std::vector<Suggestion> select(const std::vector<Suggestion>& suggestions,
                                   const std::vector<float>& query, const Embedder& embedder,
                                   IndexStore& store, const MessagesReader* messages,
                                   const std::unordered_set<std::int64_t>& excluded,
                                   const std::optional<Question>& question,
                                   const std::vector<std::string>& terms);

    // Whether select rebuilds `suggestion` around one of its passages, or leaves it out for want of one,
    // rather than passing it unchanged: a suggestion with a unit text that is neither a picture suggestion
    // nor one of an image unit. A rebuilt suggestion takes its passage's snippet and matched line.
    static bool rebuilds(const Suggestion& suggestion);

    // The cached vector of each suggestion's passage by item identifier: for a suggestion with evidence whose
    // document (the item's title and the evidence text) is in the cache. A repeated item keeps its first.
    std::unordered_map<std::int64_t, std::vector<float>> cachedVectors(
        const std::vector<Suggestion>& suggestions) const;

    // The number of documents in the cache.
    std::size_t cachedDocumentCount() const;

  private:
    const Revalidation revalidation_;
    mutable std::mutex cacheMutex_;
    std::unordered_map<EmbeddingDocument, std::vector<float>> cache_;  // guarded by cacheMutex_
};

}  // namespace nimbret
