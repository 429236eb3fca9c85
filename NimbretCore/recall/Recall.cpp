#include "NimbretCore/recall/Recall.h"

#include "NimbretCore/indexing/LastUsed.h"

namespace nimbret {

Recall::Recall(std::shared_ptr<IndexStore> store) : store(std::move(store)), lastUsed(LastUsed::date) {}

}  // namespace nimbret
