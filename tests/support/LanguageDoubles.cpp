/*
 * Finds in a text just the names, word classes and data given to the constructors, so that results
 * follow from the test's own tables. The two taggers walk the words that wordRanges cuts and
 * return tokens in text order, while the detector searches the raw text and leaves order and
 * overlaps to withoutOverlaps. Every tag or match call only reads the tables.
 */
#include "support/LanguageDoubles.h"

#include <algorithm>

#include "platform/text/Words.h"

namespace nimbret {

FixedNameTagger::FixedNameTagger(std::vector<std::pair<std::string, NameType>> names)
    : names_(std::move(names)) {
    // Puts longer names first, because tag takes the first name that fits: "Ann Lee" is tried
    // before "Ann". The stable sort keeps the given order among equal lengths, so of a name listed
    // twice the first type wins.
    std::stable_sort(names_.begin(), names_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::vector<NameToken> FixedNameTagger::tag(std::string_view text) const {
    const std::vector<TextRange> words = wordRanges(text);
    std::vector<NameToken> tokens;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t last = i;
        std::optional<NameType> type;
        for (const auto& [name, nameType] : names_) {
            // A name must also end where a word ends: with "Anna" as one word, "Ann" fits its
            // start, but no word ends three bytes in.
            if (text.substr(words[i].begin).starts_with(name)) {
                const std::size_t end = words[i].begin + name.size();
                auto ends = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(),
                                         [&](const TextRange& word) { return word.end == end; });
                if (ends != words.end()) {
                    last = static_cast<std::size_t>(ends - words.begin());
                    type = nameType;
                    break;
                }
            }
        }
        tokens.push_back({{words[i].begin, words[last].end}, type});
        // Continues after the name's last word, so tokens never share a word.
        i = last + 1;
    }
    return tokens;
}

FixedLexicalTagger::FixedLexicalTagger(std::unordered_map<std::string, LexicalClass> classes,
                                       LexicalClass otherwise)
    : classes_(std::move(classes)), otherwise_(otherwise) {}

std::vector<LexicalToken> FixedLexicalTagger::tag(std::string_view text) const {
    std::vector<LexicalToken> tokens;
    for (const TextRange& word : wordRanges(text)) {
        const auto found = classes_.find(std::string(word.of(text)));
        tokens.push_back({word, found == classes_.end() ? otherwise_ : found->second});
    }
    return tokens;
}

FixedDataDetector::FixedDataDetector(std::vector<std::pair<std::string, DataKind>> data)
    : data_(std::move(data)) {}

std::vector<DataMatch> FixedDataDetector::matches(std::string_view text) const {
    std::vector<DataMatch> found;
    for (const auto& [datum, kind] : data_) {
        // An empty text would be found at every position.
        if (datum.empty()) continue;
        // Advancing by one byte also finds occurrences that overlap themselves: "aa" in "aaa" is
        // found at 0 and 1, and withoutOverlaps settles which remain.
        for (std::size_t at = text.find(datum); at != std::string_view::npos; at = text.find(datum, at + 1)) {
            found.push_back({kind, {at, at + datum.size()}});
        }
    }
    return withoutOverlaps(std::move(found));
}

}  // namespace nimbret
