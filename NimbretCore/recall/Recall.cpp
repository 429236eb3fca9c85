#include "NimbretCore/recall/Recall.h"

#include "NimbretCore/indexing/LastUsed.h"
#include "NimbretCore/passages/EvidenceRevalidation.h"

namespace nimbret {

Recall::Recall(std::shared_ptr<IndexStore> store, std::shared_ptr<Embedder> embedder,
               std::shared_ptr<MessagesReader> messages)
    : store(std::move(store)),
      embedder(std::move(embedder)),
      passages(std::make_shared<PassageSelector>(
          PassageSelector::Revalidation{keepingCurrentMessageEvidence, keepingCurrentUnitEvidence}, 144)),
      messages(std::move(messages)),
      lastUsed(LastUsed::date) {}

}  // namespace nimbret
