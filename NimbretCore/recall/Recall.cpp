#include "NimbretCore/recall/Recall.h"

#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/LastUsed.h"
#include "NimbretCore/passages/EvidenceRevalidation.h"

namespace nimbret {

Recall::Recall(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
               std::shared_ptr<Embedder> embedder, std::shared_ptr<MessagesReader> messages)
    : store(std::move(store)),
      vectors(std::move(vectors)),
      embedder(std::move(embedder)),
      pictures(std::make_shared<PictureCache>()),
      passages(std::make_shared<PassageSelector>(
          PassageSelector::Revalidation{keepingCurrentMessageEvidence, keepingCurrentUnitEvidence}, 144)),
      messages(std::move(messages)),
      lastUsed(LastUsed::date),
      files(&files::system()),
      mayOpen([](const std::string& path) { return FileScanner(SourceSettings{}).isWithinReach(path); }),
      clock(&systemClock()) {}

}  // namespace nimbret
