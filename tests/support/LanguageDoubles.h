#pragma once

// Test doubles of the language services: each finds exactly what it was given, so a test of code that uses a
// tagger or a detector states its input's names, classes or data outright.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/language/DataDetector.h"
#include "platform/language/LexicalTagger.h"
#include "platform/language/NameTagger.h"

namespace nimbret {

// Tags the given names (whole words, compared by bytes; a longer name first where two start at one word) and
// leaves every other word untagged.
class FixedNameTagger final : public NameTagger {
  public:
    explicit FixedNameTagger(std::vector<std::pair<std::string, NameType>> names);
    std::vector<NameToken> tag(std::string_view text) const override;

  private:
    std::vector<std::pair<std::string, NameType>> names_;
};

// Tags each word with its class from the table (compared by bytes), other words with `otherwise`.
class FixedLexicalTagger final : public LexicalTagger {
  public:
    explicit FixedLexicalTagger(std::unordered_map<std::string, LexicalClass> classes,
                                LexicalClass otherwise = LexicalClass::otherWord);
    std::vector<LexicalToken> tag(std::string_view text) const override;

  private:
    std::unordered_map<std::string, LexicalClass> classes_;
    LexicalClass otherwise_;
};

// Finds every occurrence of the given texts, as the given kinds, ordered and without overlaps.
class FixedDataDetector final : public DataDetector {
  public:
    explicit FixedDataDetector(std::vector<std::pair<std::string, DataKind>> data);
    std::vector<DataMatch> matches(std::string_view text) const override;

  private:
    std::vector<std::pair<std::string, DataKind>> data_;
};

}  // namespace nimbret
