#pragma once

// A lexical-class tagger on a closed-class table and WordNet.
//
// Closed classes (pronouns, determiners, prepositions, conjunctions, particles, auxiliary and modal verbs,
// number words and common interjections) come from a fixed table, as do contractions ("don't" is a verb,
// "I'll" a pronoun). A word of digits (with "." or "," inside) is a number. Every other word takes WordNet's
// part of speech in which it has the most senses seen in use (a tie goes to noun, then verb, adjective,
// adverb), after taking inflections back to base forms. A word that WordNet does not know is a noun when it
// looks like a name or a code (it has a capital, or mixes letters and digits) and otherwise other word.

#include <memory>

#include "platform/language/LexicalTagger.h"
#include "platform/language/WordNet.h"

namespace nimbret {

// Cheap to make (WordNet is shared and read once per process); immutable and safe for concurrent use.
class WordNetLexicalTagger final : public LexicalTagger {
  public:
    // A tagger on WordNet::shared().
    WordNetLexicalTagger();
    explicit WordNetLexicalTagger(std::shared_ptr<const WordNet> wordNet);

    std::vector<LexicalToken> tag(std::string_view text) const override;

    // The class of one word as it stands in a text.
    LexicalClass classify(std::string_view word) const;

  private:
    std::shared_ptr<const WordNet> wordNet_;
};

}  // namespace nimbret
