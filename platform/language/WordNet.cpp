/*
 * Loads WordNet's text files into three kinds of hash map and answers lookups from them. load()
 * fills the weights of each lemma, the irregular forms and the counts of proper names, then hands
 * the object out as const, so later lookups need no lock. weights() combines the first two maps
 * with suffix rules, while nameType() reads only the third. Keys use spaces where the files have
 * underscores, and lookups are case-sensitive.
 */
#include "platform/language/WordNet.h"

#include <charconv>
#include <mutex>
#include <vector>

namespace nimbret {

namespace {

// No WordNet file comes near this; a larger one is not WordNet's.
constexpr std::size_t fileLimit = 64u << 20;

// Turns a failed read into an empty text, which the line loop then visits zero times. This is how
// a missing file leaves its part of the database empty without stopping the load.
std::string readOrEmpty(const files::FileSystem& fileSystem, const std::filesystem::path& file) {
    try {
        return fileSystem.readFile(file, fileLimit);
    } catch (const std::exception&) {
        return {};
    }
}

// Visits the lines without their newline. A last line that lacks one is still visited, and a
// newline at the very end adds no empty line.
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The fields of a line separated by single spaces.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        // Two spaces in a row give no empty field, so the field positions used by load() do not
        // shift.
        if (end != 0) out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end + 1);
    }
    return out;
}

// True only when the whole text is a number: "12x" and an empty text fail. The value may have been
// changed even when the result is false, so callers must test the result first.
bool parseNumber(std::string_view text, unsigned& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

std::string spaced(std::string_view lemma) {
    std::string out(lemma);
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    return out;
}

// WordNet's suffix rules for taking an inflected form back to its base, per part of speech.
struct Detachment {
    std::string_view suffix, ending;
};
// Each rule cuts the suffix and adds the ending. Several can fit one word: "cities" gives both
// "citie" and "city", and a base that WordNet lacks weighs 0 and so does no harm.
constexpr Detachment nounRules[] = {{"s", ""},      {"ses", "s"},   {"xes", "x"},   {"zes", "z"},
                                    {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}};
constexpr Detachment verbRules[] = {{"s", ""},   {"ies", "y"}, {"es", "e"},  {"es", ""},
                                    {"ed", "e"}, {"ed", ""},   {"ing", "e"}, {"ing", ""}};
constexpr Detachment adjectiveRules[] = {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}};

}  // namespace

std::shared_ptr<const WordNet> WordNet::load(const std::filesystem::path& folder,
                                             const files::FileSystem& fileSystem) {
    auto wordNet = std::make_shared<WordNet>();
    // The order must match PartOfSpeech, because the position in this list is the index into the
    // weights and the exceptions.
    static constexpr const char* parts[] = {"noun", "verb", "adj", "adv"};
    for (int part = 0; part < 4; ++part) {
        // index.<part>: "lemma pos synset_cnt p_cnt [ptr_symbol...] sense_cnt tagsense_cnt synset_offset..."
        forEachLine(readOrEmpty(fileSystem, folder / (std::string("index.") + parts[part])),
                    [&](std::string_view line) {
                        if (line.empty() || line[0] == ' ') return;  // the licence text at the top
                        const auto f = fields(line);
                        unsigned pointers = 0, tagged = 0;
                        // The pointer symbols vary in number and push the later fields along. With
                        // p_cnt 2 they fill f[4] and f[5], sense_cnt is f[6] and tagsense_cnt is
                        // f[7], so at least 8 fields are needed.
                        if (f.size() < 4 || !parseNumber(f[3], pointers) || f.size() < 6 + pointers) return;
                        if (!parseNumber(f[5 + pointers], tagged)) return;
                        // The added 1 keeps a known lemma that was never tagged apart from an
                        // unknown one, which weighs 0. A lemma found in several index files shares
                        // one entry with a weight per part.
                        wordNet->lemmas_[spaced(f[0])].weights[part] = 1 + tagged;
                    });
        // <part>.exc: "inflected base..."
        forEachLine(readOrEmpty(fileSystem, folder / (std::string(parts[part]) + ".exc")),
                    [&](std::string_view line) {
                        const auto f = fields(line);
                        // Only the first base on the line is used, and a form already present
                        // keeps its earlier base.
                        if (f.size() >= 2) wordNet->exceptions_[part].emplace(spaced(f[0]), spaced(f[1]));
                    });
    }
    // data.noun: "offset lex_filenum ss_type w_cnt word lex_id [word lex_id...] ...". The lexicographer files
    // 14 (groups), 15 (locations) and 18 (persons) hold the proper names, written with their capitals.
    forEachLine(readOrEmpty(fileSystem, folder / "data.noun"), [&](std::string_view line) {
        // The offset takes eight characters and a space, so the file number sits at positions 9
        // and 10; the length test keeps substr within the line.
        if (line.size() < 17 || line[0] == ' ') return;
        const std::string_view file = line.substr(9, 2);
        if (file != "14" && file != "15" && file != "18") return;
        const auto f = fields(line);
        unsigned count = 0;
        // The word count is hexadecimal: "0a" means ten words, which with their ids need 4 + 20
        // fields.
        if (f.size() < 4 || !parseNumber(f[3], count, 16) || f.size() < 4 + 2 * count) return;
        for (unsigned i = 0; i < count; ++i) {
            const std::string_view word = f[4 + 2 * i];
            // A synset can mix proper and common nouns; only words that begin with an ASCII
            // capital are kept as names.
            if (word.empty() || word[0] < 'A' || word[0] > 'Z') continue;
            // Adjective markers such as "(p)" never follow nouns, but strip any parenthesised marker anyway.
            const std::string name = spaced(word.substr(0, word.find('(')));
            NameSenses& senses = wordNet->names_[name];
            if (file == "18")
                ++senses.person;
            else if (file == "15")
                ++senses.place;
            else
                ++senses.organization;
        }
    });
    return wordNet;
}

std::shared_ptr<const WordNet> WordNet::shared() {
    // Loaded by the first caller while concurrent callers wait, then kept for the life of the
    // process; later changes to the files are not seen.
    static const std::shared_ptr<const WordNet> instance = load(std::filesystem::path(defaultFolder));
    return instance;
}

WordNet::Weights WordNet::lemmaWeights(const std::string& lemma) const {
    const auto found = lemmas_.find(lemma);
    return found == lemmas_.end() ? Weights{} : found->second.weights;
}

WordNet::Weights WordNet::weights(std::string_view word) const {
    const std::string form(word);
    Weights result = lemmaWeights(form);
    // Keeps the larger weight and does not add them up, so a form reached by several routes is not
    // counted twice.
    auto consider = [&](int part, const std::string& base) {
        const unsigned weight = lemmaWeights(base)[part];
        if (weight > result[part]) result[part] = weight;
    };
    for (int part = 0; part < 4; ++part) {
        const auto exception = exceptions_[part].find(form);
        if (exception != exceptions_[part].end()) consider(part, exception->second);
    }
    auto detach = [&](int part, const auto& rules) {
        for (const Detachment& rule : rules) {
            // The strict comparison leaves at least one character before the suffix, so "s" is not
            // cut to nothing.
            if (form.size() > rule.suffix.size() && std::string_view(form).ends_with(rule.suffix)) {
                consider(part, form.substr(0, form.size() - rule.suffix.size()) + std::string(rule.ending));
            }
        }
    };
    // Adverbs have no suffix rules, so they are found only as written or through their exception
    // list.
    detach(noun, nounRules);
    detach(verb, verbRules);
    detach(adjective, adjectiveRules);
    return result;
}

std::optional<NameType> WordNet::nameType(std::string_view phrase) const {
    const auto found = names_.find(std::string(phrase));
    if (found == names_.end()) return std::nullopt;
    const NameSenses& senses = found->second;
    if (senses.place >= senses.person && senses.place >= senses.organization && senses.place > 0) {
        return NameType::placeName;
    }
    // A tie between person and organisation goes to the person: counts of 1 and 1 with no place
    // give a personal name.
    if (senses.person >= senses.organization) return NameType::personalName;
    return NameType::organizationName;
}

}  // namespace nimbret
