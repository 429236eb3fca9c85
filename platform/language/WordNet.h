#pragma once

// Word classes and proper names read from WordNet's database files, as the Debian package wordnet-base
// installs them (index.noun, index.verb, index.adj, index.adv, the *.exc exception lists and data.noun).
// Nothing of WordNet is copied into the repository; the files are read at run time.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files/FileSystem.h"
#include "platform/language/NameTagger.h"

namespace nimbret {

// An immutable view of the WordNet database. Safe for concurrent use.
class WordNet {
  public:
    static constexpr std::string_view defaultFolder = "/usr/share/wordnet";

    enum PartOfSpeech { noun, verb, adjective, adverb };
    using Weights = std::array<unsigned, 4>;  // indexed by PartOfSpeech

    // Reads the database in `folder`. A file that is missing or unreadable leaves its part empty (every file
    // missing gives an empty database), so callers always get an answer.
    static std::shared_ptr<const WordNet> load(const std::filesystem::path& folder,
                                               const files::FileSystem& fileSystem = files::system());

    // The database of the default folder, read on first use under a one-time initialisation.
    static std::shared_ptr<const WordNet> shared();

    // Whether nothing was read.
    bool empty() const { return lemmas_.empty(); }

    // How strongly the lower-case `word` reads as each part of speech: 0 where WordNet does not know it as
    // that part, otherwise 1 + the number of its senses that WordNet saw tagged in its corpus. Inflected
    // forms are taken back to their base forms through the exception lists and WordNet's suffix rules ("ran"
    // and "running" read as "run", "cities" as "city", "happier" as "happy").
    Weights weights(std::string_view word) const;

    // The kind of name that a capitalised noun of WordNet stands for ("Paris", "Ada Lovelace", "Stanford
    // University"): persons, locations or groups. Several kinds take the one with most senses, a place first
    // on a tie. Words are separated by single spaces.
    std::optional<NameType> nameType(std::string_view phrase) const;

  private:
    struct Lemma {
        Weights weights{};
    };
    struct NameSenses {
        unsigned person = 0, place = 0, organization = 0;
    };

    Weights lemmaWeights(const std::string& lemma) const;

    std::unordered_map<std::string, Lemma> lemmas_;
    std::array<std::unordered_map<std::string, std::string>, 4> exceptions_;  // inflected form -> base form
    std::unordered_map<std::string, NameSenses> names_;
};

}  // namespace nimbret
