#include "NimbretCore/recall/Recall.h"

namespace nimbret {

Recall::Recall(std::shared_ptr<IndexStore> store) : store(std::move(store)) {}

}  // namespace nimbret
