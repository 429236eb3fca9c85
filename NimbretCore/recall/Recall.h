#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/indexing/LastUsed.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/passages/PassageSelector.h"
#include "NimbretCore/recall/PictureCache.h"
#include "NimbretCore/recall/RankingSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/concurrency/Clock.h"
#include "platform/files/FileSystem.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// The recall pipeline: from a snapshot to ranked, explained suggestions.
//
// A value: copying it copies the ranking settings and shares everything else (the store, the vector index,
// the embedder, the picture cache and the passage selector). Its operations may run on several threads at
// once; what they share is safe for concurrent use.
//
// A run is synchronous and runs inside a job (platform/concurrency/Job.h): at each of its checks a cancelled
// job ends it with CancellationError. With a SearchTrace bound to the job, the run adds its preparation,
// vector, full-text and ranking times to it.
class Recall {
  public:
    // The last-used date the desktop records for a file path, or nothing. Must not throw.
    using LastUsedLookup = std::function<std::optional<Date>(const std::string& path)>;
    // Whether the file at a path may be opened. Must not throw.
    using OpenPolicy = std::function<bool(const std::string& path)>;

    // What a recall may be given beyond its store, vector index and embedder; each default is what the
    // service would choose.
    struct Options {
        // The ranking parameters.
        RankingSettings settings{};
        // The reader of the chat database, when the engine reads one; without it no message is read.
        std::shared_ptr<MessagesReader> messages{};
        // The picture query's cache; a new empty one when null.
        std::shared_ptr<PictureCache> pictures{};
        // The passage selector; when null, a new one of 144 documents that revalidates the evidence of
        // messages and units as stored now.
        std::shared_ptr<PassageSelector> passages{};
        LastUsedLookup lastUsed = LastUsed::date;
        // Where the picture query reads the document on screen, and which documents it may read there; when
        // empty, those within reach of the default source settings (FileScanner::isWithinReach). The engine
        // allows those within reach of its source settings in force, so that a path the app names outside
        // the home folder and the mounted volumes is never opened.
        const files::FileSystem* files = &files::system();
        OpenPolicy mayOpen{};
        // The continuous clock that the run's duration and the stage times of a bound trace are measured on.
        // Must outlive the recall.
        const Clock* clock = &systemClock();
    };

    // Recall over `store` and `vectors` with `embedder` and `options`. Does no work.
    Recall(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
           std::shared_ptr<Embedder> embedder, Options options);

    // A copy that ranks with `settings` and shares everything else.
    Recall rankingWith(const RankingSettings& settings) const;

    const std::shared_ptr<IndexStore>& store() const { return store_; }
    const RankingSettings& settings() const { return settings_; }
    const std::shared_ptr<PassageSelector>& passages() const { return passages_; }
    // Whether the picture query may read the file at `path`.
    bool mayOpen(const std::string& path) const { return mayOpen_(path); }

    // ---- The run ----

    // The largest picture file the picture query reads.
    static constexpr std::size_t largestPictureFile = std::size_t{256} << 20;
    // The document's picture is loaded and embedded as an indexed image is: its longer side at most
    // Extractor::pictureSize, and not embedded under Extractor::smallestLongerSide on its longer or
    // Extractor::smallestShorterSide on its shorter side.

    // The suggestions for `request`, ages measured at `now`: the picture of the document on screen, the
    // query of the context and its vector (the dense text embedded, the picture mixed in), the text-unit,
    // image-unit and full-text searches, rank fusion, the focus query of the selection and focused text,
    // scoring, refinement and the final selection. Without embeddable text or a picture: no suggestions,
    // the query's summary and 0 milliseconds, without searching. Throws CancellationError when the job was
    // cancelled at one of its checks; RecallError when the query vector is missing or does not fit the
    // vector index; and the errors of the store reads, the embedder and the passage selector.
    RecallResponse run(const RecallRequest& request, Date now) const;

    // The vector of the picture `snapshot` shows, when its document is an image and the embedder embeds
    // pictures: the stored vector of the document's first image unit when it has the embedder's dimension;
    // else, when `mayOpen` allows the path, the cached one made for the same path and modification date or
    // the file's own embedding, when it is a regular file (a symbolic link is not followed) of at most
    // largestPictureFile bytes, decodes as a picture and is large enough, which then replaces the cache's
    // entry. Throws the store's and the embedder's errors.
    std::optional<std::vector<float>> pictureVector(const ContextSnapshot& snapshot) const;

    // The document frequencies of `words` for the query builder, counted to one past its rarity limit; no
    // counts and a total of 0 when the read fails.
    IndexStore::DocumentFrequencies frequencies(const std::vector<std::string>& words) const;

    // Whether a window title only names the document at `path`: the title cleaned of the app's suffixes and
    // lowercased is empty, or is the file name or the file name without its extension (lowercased).
    static bool titleNamesDocument(std::string_view title, std::string_view path, std::string_view app);

    // ---- The stages of a run ----

    // The stages that `run` goes through and the values they hand each other, defined in RecallStages.h for
    // the run and for the tests of each stage.
    class Stages;
    struct Hits;
    class FusedTable;
    struct Candidate;
    struct Statistics;
    struct Evidence;
    struct Candidates;
    struct Scored;
    struct Ending;

  private:
    const std::shared_ptr<IndexStore> store_;
    const std::shared_ptr<VectorIndex> vectors_;
    const std::shared_ptr<Embedder> embedder_;
    const RankingSettings settings_;
    const std::shared_ptr<PictureCache> pictures_;
    const std::shared_ptr<PassageSelector> passages_;
    const std::shared_ptr<MessagesReader> messages_;
    const LastUsedLookup lastUsed_;
    const files::FileSystem* const files_;
    const OpenPolicy mayOpen_;
    const Clock* const clock_;
};

}  // namespace nimbret
