#pragma once

#include "NimbretCore/recall/Features.h"
#include "NimbretCore/store/Item.h"
#include "NimbretCore/store/Unit.h"

namespace nimbret {

// One ranked suggestion of a recall answer: an item, its best unit, and how it was scored.
struct Suggestion {
    Item item;
    Unit unit;
    double score = 0;
    double confidence = 0;
    Features features;

    bool operator==(const Suggestion&) const = default;
};

}  // namespace nimbret
