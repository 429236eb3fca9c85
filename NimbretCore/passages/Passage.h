#pragma once

#include <vector>

#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/PassageEvidence.h"
#include "NimbretCore/records/Unit.h"

namespace nimbret {

// A candidate passage of the passage selector: a short piece of one suggestion's text, with the item and unit
// it stands for and where its text lies in its source texts.
struct Passage {
    Item item;
    Unit unit;
    // The passage text as cut from its source text, unchanged; a joined message passage holds two message
    // texts with "\n" between them.
    std::string text;
    // One source for a cut passage, two for a joined message passage, in the order of their texts.
    std::vector<PassageEvidence::Source> sources;

    bool operator==(const Passage&) const = default;
};

}  // namespace nimbret
