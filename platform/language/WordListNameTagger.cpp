/*
 * Turns text into name tokens in two passes over the same word array. The first pass cuts the text
 * into words and notes for each whether it is capitalised and whether it opens a sentence. The
 * second walks left to right, grows the longest run it can from a capitalised word, trims a
 * sentence opener from it, and then decides whether the rest is a name and of which kind. The
 * tokens come out in text order and cover each word exactly once: a name is one token over its
 * whole run, while other words get one token each without a type.
 */
#include "platform/language/WordListNameTagger.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Sentences.h"
#include "platform/text/Words.h"

namespace nimbret {

namespace {

using Set = std::unordered_set<std::string_view>;

// Words that make a run an organisation when they close it after at least one other word. Spelling
// and case must match exactly, so "LLC" counts and "llc" does not. The set stores views, so an
// entry must be a literal or something else that lives as long as the process.
const Set& organizationWords() {
    static const Set words{"Inc",
                           "Incorporated",
                           "Ltd",
                           "Limited",
                           "LLC",
                           "LLP",
                           "PLC",
                           "GmbH",
                           "AG",
                           "SA",
                           "Corp",
                           "Corporation",
                           "Co",
                           "Company",
                           "Group",
                           "Holdings",
                           "Industries",
                           "Technologies",
                           "Systems",
                           "Labs",
                           "Laboratories",
                           "Partners",
                           "Associates",
                           "Foundation",
                           "Institute",
                           "University",
                           "College",
                           "School",
                           "Academy",
                           "Bank",
                           "Bancorp",
                           "Trust",
                           "Fund",
                           "Agency",
                           "Association",
                           "Society",
                           "Council",
                           "Committee",
                           "Ministry",
                           "Department",
                           "Hospital",
                           "Clinic",
                           "Museum",
                           "Library",
                           "Press",
                           "Airlines",
                           "Airways",
                           "Motors",
                           "Pharmaceuticals",
                           "Solutions",
                           "Services",
                           "Consulting",
                           "Studios",
                           "Records",
                           "Entertainment",
                           "Media",
                           "Networks",
                           "Club",
                           "Union",
                           "Church",
                           "Party"};
    return words;
}

// Words that open an organisation's name before "of": "University of Oxford".
const Set& organizationHeads() {
    static const Set words{"University", "Bank",   "Institute", "College", "Museum",  "Department",
                           "Ministry",   "Church", "School",    "Academy", "Society", "Office"};
    return words;
}

// Words that make a run a place when they close it after another word. They are weaker than the
// organisation words and than WordNet's kind for the whole phrase, both of which are asked first.
const Set& placeWords() {
    static const Set words{"Street",   "St",        "Avenue",   "Ave",     "Road",    "Rd",     "Boulevard",
                           "Blvd",     "Lane",      "Drive",    "Court",   "Place",   "Square", "Way",
                           "Parkway",  "Highway",   "Bridge",   "Park",    "Gardens", "River",  "Lake",
                           "Mountain", "Mountains", "Hill",     "Hills",   "Valley",  "Island", "Islands",
                           "Bay",      "Beach",     "Coast",    "Canyon",  "County",  "City",   "Town",
                           "Village",  "State",     "Province", "Airport", "Station", "Harbor", "Harbour",
                           "Forest",   "Desert",    "Sea",      "Ocean",   "Falls",   "Heights"};
    return words;
}

// Words that open a place's name: "Mount Everest", "Lake Tahoe", "Fort Worth".
const Set& placeHeads() {
    static const Set words{"Mount", "Lake", "Port", "Fort", "Cape", "Isle"};
    return words;
}

// Lower-case particles that may link two capitalised words of one name.
const Set& particles() {
    static const Set words{"of", "de", "van", "von",   "der", "den", "da",  "di",  "du",
                           "la", "le", "del", "della", "dos", "das", "bin", "ibn", "al"};
    return words;
}

// Capitalised words that can neither start nor continue a run. One in the middle therefore ends
// the run before it: "Easter Monday" leaves "Easter" to be judged alone. The lookup uses the text
// without its possessive, so "Monday's" is caught too.
const Set& neverNames() {
    static const Set words{"I",      "Monday",  "Tuesday",   "Wednesday", "Thursday", "Friday",  "Saturday",
                           "Sunday", "January", "February",  "March",     "April",    "May",     "June",
                           "July",   "August",  "September", "October",   "November", "December"};
    return words;
}

// One word of the text being tagged. The view points into the caller's text, so a Word must not
// outlive it.
struct Word {
    TextRange range;  // without a possessive "'s"
    std::string_view text;
    bool capitalised = false;
    bool sentenceInitial = false;
};

// The first character must belong to both classes, so an uppercase symbol that is not a letter
// does not open a name.
bool isCapitalised(std::string_view word) {
    return startsWithClass(word, CharacterClass::uppercase) && startsWithClass(word, CharacterClass::letters);
}

// A single capital letter, as in "F." of "John F. Kennedy".
bool isInitial(std::string_view word) {
    return characterCount(word) == 1 && isCapitalised(word);
}

// Judges ASCII letters only: one lower-case letter fails the word, and at least two capitals are
// needed. "USA" passes with three and "A" fails with one; digits and bytes outside ASCII neither
// count nor disqualify.
bool isAllCapitals(std::string_view word) {
    std::size_t letters = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c >= 'a' && c <= 'z') return false;
        if (c >= 'A' && c <= 'Z') ++letters;
    }
    return letters >= 2 && lowercased(word) != uppercased(word);
}

// The range of a word without a trailing possessive ("Ada's", "Ada’s").
TextRange withoutPossessive(std::string_view text, TextRange range) {
    const std::string_view word = range.of(text);
    for (std::string_view suffix : {std::string_view("'s"), std::string_view("\u2019s")}) {
        // The strict comparison keeps a word that is nothing but the suffix from becoming an empty
        // range. "Ada's" is five bytes, so its range loses two and covers "Ada".
        if (word.size() > suffix.size() && word.ends_with(suffix))
            return {range.begin, range.end - suffix.size()};
    }
    return range;
}

// Joins words first to last, both included, with single spaces whatever stood between them in the
// text, because WordNet's names are keyed that way. A run joined by a hyphen is thus looked up
// with a space in its place.
std::string joined(const std::vector<Word>& words, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t i = first; i <= last; ++i) {
        if (i > first) out.push_back(' ');
        out.append(words[i].text);
    }
    return out;
}

}  // namespace

WordListNameTagger::WordListNameTagger() : WordListNameTagger(EnglishWords::shared(), WordNet::shared()) {}

// Neither pointer may be null: tag() dereferences both without a check.
WordListNameTagger::WordListNameTagger(std::shared_ptr<const EnglishWords> words,
                                       std::shared_ptr<const WordNet> wordNet)
    : words_(std::move(words)), wordNet_(std::move(wordNet)) {}

std::vector<NameToken> WordListNameTagger::tag(std::string_view text) const {
    std::vector<Word> words;
    {
        const std::vector<TextRange> sentences = sentenceRanges(text);
        // Sentences and words both run in text order, so one index that only moves forward finds
        // the sentence of each word without searching again. With no sentences at all it stays at
        // 0.
        std::size_t sentence = 0;
        // A value that no sentence index takes, so that the first word of the text counts as
        // opening a sentence.
        std::size_t lastSentenceSeen = static_cast<std::size_t>(-1);
        for (const TextRange& range : wordRanges(text)) {
            while (sentence + 1 < sentences.size() && range.begin >= sentences[sentence].end) ++sentence;
            Word word;
            word.capitalised = isCapitalised(range.of(text));
            // Only capitalised words lose their possessive; the others keep the range that the
            // word splitter gave them.
            word.range = word.capitalised ? withoutPossessive(text, range) : range;
            word.text = word.range.of(text);
            word.sentenceInitial = sentence != lastSentenceSeen;
            lastSentenceSeen = sentence;
            words.push_back(word);
        }
    }

    // The dictionary is asked in lower case, so "Will" is ordinary when "will" is in it.
    auto ordinary = [&](const Word& word) { return words_->isOrdinaryWord(lowercased(word.text)); };
    auto canBeName = [&](const Word& word) { return word.capitalised && !neverNames().contains(word.text); };
    // The text between a word and the next one; the caller must make sure that there is a next
    // one. A stripped possessive falls into this gap, so after "Ada's" it reads "'s " and the run
    // ends there.
    auto gap = [&](std::size_t left) {
        return text.substr(words[left].range.end, words[left + 1].range.begin - words[left].range.end);
    };
    auto joinsNext = [&](std::size_t i) {
        const std::string_view between = gap(i);
        if (between == " " || between == "-" || between == "&") return true;
        // An initial: "John F. Kennedy".
        return between == ". " && isInitial(words[i].text);
    };

    std::vector<NameToken> tokens;
    // A token covers at least one word, so this is the most that can be needed.
    tokens.reserve(words.size());
    auto untagged = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i <= last; ++i) tokens.push_back({words[i].range, std::nullopt});
    };

    for (std::size_t i = 0; i < words.size();) {
        if (!canBeName(words[i])) {
            tokens.push_back({words[i].range, std::nullopt});
            ++i;
            continue;
        }
        // The run: capitalised words joined by spacing, or by a particle between two of them.
        std::size_t last = i;
        // Greedy: the run takes one word at a time, or a particle together with the capitalised
        // word after it. In "Ludwig van Beethoven" last goes from 0 to 2 in one step, so a run
        // never ends on a particle. A word that opens a sentence is not taken, which keeps runs
        // from crossing a sentence boundary.
        while (last + 1 < words.size()) {
            const Word& next = words[last + 1];
            if (canBeName(next) && !next.sentenceInitial && joinsNext(last)) {
                ++last;
            } else if (particles().contains(next.text) && last + 2 < words.size() && gap(last) == " " &&
                       gap(last + 1) == " " && canBeName(words[last + 2]) &&
                       !words[last + 2].sentenceInitial) {
                last += 2;
            } else {
                break;
            }
        }
        // Only first moves when the opening word is dropped; runEnd stays fixed, so the walk
        // resumes after the whole run whatever is decided about it.
        std::size_t first = i;
        const std::size_t runEnd = last + 1;
        // At a sentence start the first word is capitalised by grammar alone.
        if (words[first].sentenceInitial && ordinary(words[first])) {
            const bool particleFollows = first < last && particles().contains(words[first + 1].text);
            const bool givenNameOfMore = first < last && words_->isGivenName(words[first].text);
            if (!particleFollows && !givenNameOfMore) {
                untagged(first, first);
                ++first;
            }
        }
        // The run was the sentence opener alone, and its token has already been added.
        if (first > last) {
            i = runEnd;
            continue;
        }

        // Built after the trimming, so that in "Visit Paris" at a sentence start the lookup is for
        // "Paris" when "visit" is an ordinary word.
        const std::string phrase = joined(words, first, last);
        const std::string_view head = words[first].text;
        const std::string_view tail = words[last].text;
        // The head and tail words count only beside another word: "Bank" alone is no organisation
        // by this route, nor is "The Bank" once "The" has been dropped.
        const bool several = first < last;
        const std::optional<NameType> known = wordNet_->nameType(phrase);
        const std::optional<NameType> knownTail = wordNet_->nameType(tail);
        const bool organizationTail = several && organizationWords().contains(tail);
        // Testing several first also guards the read of words[first + 1].
        const bool organizationHead =
            several && organizationHeads().contains(head) && words[first + 1].text == "of";
        const bool placeTail = several && placeWords().contains(tail);
        const bool placeHead = several && placeHeads().contains(head);

        bool marked = known || organizationTail || organizationHead || placeTail || placeHead;
        // With no mark from the run as a whole, one telling word is enough. Particles are skipped
        // because one that the dictionary lacks would otherwise mark a run of ordinary words as a
        // name.
        for (std::size_t w = first; w <= last && !marked; ++w) {
            if (particles().contains(words[w].text)) continue;
            marked = !ordinary(words[w]) || words_->isGivenName(words[w].text) ||
                     wordNet_->nameType(words[w].text);
        }
        if (!marked) {
            // Capitalised but ordinary throughout, as a heading may be: the words go back one by
            // one, without a type.
            untagged(first, last);
            i = runEnd;
            continue;
        }

        // The order of these tests settles conflicts. A given name followed by "Foundation" is an
        // organisation because the closing word is asked before the given name, and a given name
        // followed by "Street" is a place unless WordNet knows the whole phrase as something else.
        NameType type;
        if (organizationTail || organizationHead) {
            type = NameType::organizationName;
        } else if (known) {
            type = *known;
        } else if (placeTail || placeHead) {
            type = NameType::placeName;
        } else if (words_->isGivenName(head)) {
            type = NameType::personalName;
        } else if (knownTail) {
            type = *knownTail;
        } else if (!several && isAllCapitals(head)) {
            type = NameType::organizationName;
        } else {
            type = NameType::personalName;
        }
        // The range runs from the first word's start to the last word's end, so it includes the
        // spaces, hyphens and initials' full stops between them.
        tokens.push_back({{words[first].range.begin, words[last].range.end}, type});
        i = runEnd;
    }
    return tokens;
}

}  // namespace nimbret
