#pragma once

// Lexical-class tagging: the words of a text, each with its word class.

#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

enum class LexicalClass {
    noun,
    verb,
    adjective,
    adverb,
    pronoun,
    determiner,
    preposition,
    conjunction,
    particle,
    number,
    interjection,
    // A word of no known class: likely a rare term, a name in lower case or a word of another language.
    otherWord,
};

struct LexicalToken {
    TextRange range;
    LexicalClass lexicalClass = LexicalClass::otherWord;

    friend bool operator==(const LexicalToken&, const LexicalToken&) = default;
};

// Tags texts word by word with lexical classes. Implementations are immutable and safe for concurrent use.
class LexicalTagger {
  public:
    virtual ~LexicalTagger() = default;

    // Every word of `text` in order, white space and punctuation omitted. Never fails.
    virtual std::vector<LexicalToken> tag(std::string_view text) const = 0;
};

}  // namespace nimbret
