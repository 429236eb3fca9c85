#pragma once

// The English word lists that Debian ships: the spelling dictionary of wamerican
// (/usr/share/dict/american-english), which tells an ordinary word from a proper noun, and the given names of
// miscfiles (/usr/share/dict/propernames.gz). Read at run time; nothing is copied into the repository.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/files/FileSystem.h"

namespace nimbret {

struct EnglishWordsLocations {
    std::filesystem::path dictionary = "/usr/share/dict/american-english";
    // Plain or gzip-compressed (by the ".gz" extension).
    std::filesystem::path givenNames = "/usr/share/dict/propernames.gz";
};

// Immutable word lists. Safe for concurrent use.
class EnglishWords {
  public:
    // Reads the lists; a list that is missing or unreadable stays empty.
    static std::shared_ptr<const EnglishWords> load(const EnglishWordsLocations& locations,
                                                    const files::FileSystem& fileSystem = files::system());

    // The lists of the default locations, read on first use under a one-time initialisation.
    static std::shared_ptr<const EnglishWords> shared();

    // Whether the lower-case `word` is in the dictionary in lower case: an ordinary word ("please",
    // "tomorrow", "march"), not only a proper noun ("Lovelace").
    bool isOrdinaryWord(std::string_view word) const { return ordinary_.contains(std::string(word)); }

    // Whether `word`, written as it is ("Ada"), is in the dictionary with a capital: a proper noun.
    bool isProperNoun(std::string_view word) const { return proper_.contains(std::string(word)); }

    // Whether `word`, written as it is ("Ada"), is a given name.
    bool isGivenName(std::string_view word) const { return givenNames_.contains(std::string(word)); }

  private:
    std::unordered_set<std::string> ordinary_;
    std::unordered_set<std::string> proper_;
    std::unordered_set<std::string> givenNames_;
};

}  // namespace nimbret
