#pragma once

// Name tagging: the words of a text, each with the kind of name it is part of, if any.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

enum class NameType { personalName, organizationName, placeName };

// One word of a tagged text, or one multi-word name joined into a single token ("Ada Lovelace").
struct NameToken {
    TextRange range;
    // The kind of name; absent for a word that is no name.
    std::optional<NameType> name;

    friend bool operator==(const NameToken&, const NameToken&) = default;
};

// Tags texts word by word with personal, organisation and place names. Implementations are immutable and safe
// for concurrent use.
class NameTagger {
  public:
    virtual ~NameTagger() = default;

    // Every word of `text` in order (white space and punctuation omitted), the words of one multi-word name
    // joined into one token whose range runs from its first word to its last. Never fails: a text it cannot
    // read gives words without names.
    virtual std::vector<NameToken> tag(std::string_view text) const = 0;
};

}  // namespace nimbret
