/*
 * Sets up a recall by filling in what the caller left out, and derives copies that differ only in
 * ranking settings.
 */
#include "NimbretCore/recall/Recall.h"

#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/passages/EvidenceRevalidation.h"

namespace nimbret {

namespace {

// Builds a scanner with default source settings for each path, so folders configured elsewhere
// have no influence here.
bool isWithinDefaultReach(const std::string& path) {
    return FileScanner(SourceSettings{}).isWithinReach(path);
}

}  // namespace

// Null pictures and passages and an empty mayOpen are replaced here, so later code can use them
// without a check; messages may stay null.
Recall::Recall(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
               std::shared_ptr<Embedder> embedder, Options options)
    : store_(std::move(store)),
      vectors_(std::move(vectors)),
      embedder_(std::move(embedder)),
      settings_(options.settings),
      pictures_(options.pictures ? std::move(options.pictures) : std::make_shared<PictureCache>()),
      passages_(options.passages ? std::move(options.passages)
                                 : std::make_shared<PassageSelector>(
                                       PassageSelector::Revalidation{keepingCurrentMessageEvidence,
                                                                     keepingCurrentUnitEvidence},
                                       144)),
      messages_(std::move(options.messages)),
      lastUsed_(std::move(options.lastUsed)),
      files_(options.files),
      mayOpen_(options.mayOpen ? std::move(options.mayOpen) : OpenPolicy(isWithinDefaultReach)),
      clock_(options.clock) {}

// The members are const, so new settings need a new object. Every option is passed on by name: one
// left out would silently return to its default, and a new field of Options must be added here
// too.
Recall Recall::rankingWith(const RankingSettings& settings) const {
    return Recall(store_, vectors_, embedder_,
                  Options{.settings = settings,
                          .messages = messages_,
                          .pictures = pictures_,
                          .passages = passages_,
                          .lastUsed = lastUsed_,
                          .files = files_,
                          .mayOpen = mayOpen_,
                          .clock = clock_});
}

}  // namespace nimbret
