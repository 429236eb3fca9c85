#pragma once

#include <memory>

#include "platform/language/DataDetector.h"
#include "platform/language/LexicalTagger.h"
#include "platform/language/NameTagger.h"

namespace nimbret {

// The language services that query building reads text with: a name tagger (entities), a lexical-class
// tagger (rare terms) and a data detector for phone numbers and postal addresses (identifiers). Tests pass
// doubles; everything else uses standard(). The services are immutable and safe for concurrent use.
struct QueryLanguage {
    std::shared_ptr<const NameTagger> names;
    std::shared_ptr<const LexicalTagger> lexicalClasses;
    // Null when no detector could be made; identifiers then come from the patterns alone.
    std::shared_ptr<const DataDetector> dataDetector;

    // The word-list name tagger, the WordNet lexical tagger and the pattern data detector for phone numbers
    // and addresses, made once per process on first use.
    static const QueryLanguage& standard();
};

}  // namespace nimbret
