#pragma once

// A transparent name tagger built on word lists, in place of a statistical one.
//
// It reads capitalised runs: words that begin with a capital letter, separated by one space (or joined by a
// hyphen or "&", or after an initial such as "F."), possibly linked by a particle ("of", "de", "van", ...)
// between two capitalised words. A run is a name when something marks it as one: a word that the dictionary
// does not hold in lower case, a given name, a proper name of WordNet, or a closing organisation word ("Inc",
// "Ltd", "GmbH", "University", ...) or place word ("Street", "River", ...) after another word. Its kind comes
// from, in order: the organisation words; "University of", "Bank of" and the like; WordNet's kind for the
// whole run; the place words; a given name in front; WordNet's kind for its last word; and otherwise a
// personal name, except that a single all-capital word reads as an organisation.
//
// At the start of a sentence every word is capitalised, so there a leading word that the dictionary holds in
// lower case ("Tomorrow", "Please") is dropped from the run, unless it is a given name followed by more of
// the run ("Will Smith") or a particle follows it ("Bank of America"). A sentence-initial word that is no
// dictionary word stays a name; whether to trust it is the caller's decision. Day and month names and "I" are
// never names. A possessive "'s" is left out of a name's range.

#include <memory>

#include "platform/language/EnglishWords.h"
#include "platform/language/NameTagger.h"
#include "platform/language/WordNet.h"

namespace nimbret {

// Cheap to make (the lists are shared and read once per process); immutable and safe for concurrent use.
class WordListNameTagger final : public NameTagger {
  public:
    // A tagger on the shared word lists (EnglishWords::shared(), WordNet::shared()).
    WordListNameTagger();
    // A tagger on the given lists.
    WordListNameTagger(std::shared_ptr<const EnglishWords> words, std::shared_ptr<const WordNet> wordNet);

    std::vector<NameToken> tag(std::string_view text) const override;

  private:
    std::shared_ptr<const EnglishWords> words_;
    std::shared_ptr<const WordNet> wordNet_;
};

}  // namespace nimbret
