/*
 * Gives each word a lexical class from its own spelling alone, without looking at its neighbours,
 * so the same spelling gets the same class wherever it stands. classify() tries the cheapest and
 * surest sources first: the shape of a number, then a fixed table of function words, then
 * WordNet's weights, and at last the characters of the word. tag() only splits the text and calls
 * it for each word.
 */
#include "platform/language/WordNetLexicalTagger.h"

#include <string>
#include <unordered_map>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/UTF8.h"
#include "platform/text/Words.h"

namespace nimbret {

namespace {

using Table = std::unordered_map<std::string_view, LexicalClass>;

// Words whose class is fixed here before WordNet is asked. Keys must be in lower case with
// straight apostrophes, the form that classify() looks up. emplace keeps an existing entry, so a
// word put in two lists would get the class of the earlier one.
const Table& closedClasses() {
    static const Table table = [] {
        Table t;
        auto add = [&](LexicalClass lexicalClass, std::initializer_list<std::string_view> words) {
            for (std::string_view word : words) t.emplace(word, lexicalClass);
        };
        add(LexicalClass::pronoun,
            {"i",        "me",        "my",         "mine",       "myself",    "you",     "your",
             "yours",    "yourself",  "yourselves", "he",         "him",       "his",     "himself",
             "she",      "her",       "hers",       "herself",    "it",        "its",     "itself",
             "we",       "us",        "our",        "ours",       "ourselves", "they",    "them",
             "their",    "theirs",    "themselves", "who",        "whom",      "whose",   "whoever",
             "whatever", "whichever", "someone",    "somebody",   "something", "anyone",  "anybody",
             "anything", "everyone",  "everybody",  "everything", "nobody",    "nothing", "none",
             "one's",    "oneself",   "u"});
        add(LexicalClass::determiner,
            {"the",  "a",     "an",   "this", "that", "these",   "those",   "every",   "each",
             "some", "any",   "no",   "all",  "both", "either",  "neither", "another", "such",
             "what", "which", "much", "many", "few",  "several", "enough"});
        add(LexicalClass::preposition,
            {"of",      "in",      "on",      "at",     "by",      "for",        "with",   "from",
             "into",    "onto",    "over",    "under",  "about",   "above",      "across", "after",
             "against", "along",   "among",   "around", "before",  "behind",     "below",  "beneath",
             "beside",  "besides", "between", "beyond", "during",  "except",     "inside", "near",
             "off",     "outside", "past",    "since",  "through", "throughout", "toward", "towards",
             "until",   "till",    "upon",    "within", "without", "via",        "per",    "despite",
             "amid",    "unlike",  "versus"});
        add(LexicalClass::conjunction,
            {"and", "or", "but", "nor", "yet", "so", "because", "although", "though", "while", "whereas",
             "if", "unless", "whether", "than", "once", "lest"});
        add(LexicalClass::particle, {"to", "not", "up", "out"});
        // Negated forms are listed whole because classify() cuts an unlisted word at its
        // apostrophe: "don't" would otherwise be looked up in WordNet as "don".
        add(LexicalClass::verb,
            {"be",     "am",       "is",        "are",     "was",     "were",   "been",     "being",
             "have",   "has",      "had",       "having",  "do",      "does",   "did",      "doing",
             "done",   "will",     "would",     "shall",   "should",  "can",    "could",    "may",
             "might",  "must",     "ought",     "don't",   "doesn't", "didn't", "isn't",    "aren't",
             "wasn't", "weren't",  "haven't",   "hasn't",  "hadn't",  "won't",  "wouldn't", "can't",
             "cannot", "couldn't", "shouldn't", "mustn't", "let's"});
        // These too must stand here in full: what is left after the cut goes to WordNet and not
        // back to this table, so "they'll" would not be found again as "they".
        add(LexicalClass::pronoun,
            {"i'm",    "i'll",    "i'd",    "i've",  "you're",  "you'll",  "you'd",  "you've",
             "he's",   "he'll",   "he'd",   "she's", "she'll",  "she'd",   "it's",   "it'll",
             "we're",  "we'll",   "we'd",   "we've", "they're", "they'll", "they'd", "they've",
             "that's", "there's", "what's", "who's", "where's"});
        add(LexicalClass::number,
            {"zero",    "one",       "two",      "three",    "four",    "five",     "six",      "seven",
             "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen",
             "sixteen", "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",
             "sixty",   "seventy",   "eighty",   "ninety",   "hundred", "thousand", "million",  "billion"});
        add(LexicalClass::interjection,
            {"oh",  "ah",   "aha",   "wow",    "hey",    "hello",  "hi",     "ouch", "oops", "yeah",
             "yep", "yes",  "nope",  "okay",   "ok",     "haha",   "hahaha", "lol",  "hmm",  "uh",
             "um",  "alas", "bravo", "hooray", "hurray", "thanks", "bye",    "ugh",  "whoa", "yay"});
        return t;
    }();
    return table;
}

// ASCII digits with any mix of full stops and commas, at least one digit among them: "1,250.5"
// passes, while "...", "-5", "12th" and an empty word fail.
bool isNumber(std::string_view word) {
    bool digit = false;
    for (char c : word) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.' && c != ',') {
            return false;
        }
    }
    return digit;
}

}  // namespace

WordNetLexicalTagger::WordNetLexicalTagger() : WordNetLexicalTagger(WordNet::shared()) {}

WordNetLexicalTagger::WordNetLexicalTagger(std::shared_ptr<const WordNet> wordNet)
    : wordNet_(std::move(wordNet)) {}

LexicalClass WordNetLexicalTagger::classify(std::string_view word) const {
    if (isNumber(word)) return LexicalClass::number;
    // Typographic apostrophes read as straight ones.
    std::string lower;
    // Must stay alive through the loop, since rest is a view into it.
    const std::string mapped = lowercased(word);
    for (std::string_view rest = mapped; !rest.empty();) {
        if (rest.starts_with("\u2019")) {
            lower.push_back('\'');
            // The typographic apostrophe takes three bytes in UTF-8. Copying the other bytes one
            // at a time is harmless, because its first byte cannot occur inside another character
            // of well-formed text.
            rest.remove_prefix(3);
        } else {
            lower.push_back(rest.front());
            rest.remove_prefix(1);
        }
    }
    // Asked before the apostrophe is cut off, so that listed contractions are matched whole.
    const auto closed = closedClasses().find(lower);
    if (closed != closedClasses().end()) return closed->second;

    // A possessive or another clitic: the class of the word it leans on.
    std::string_view base = lower;
    // "dog's" is looked up as "dog". An apostrophe at the very start is left alone, since cutting
    // there would leave an empty word.
    if (const std::size_t apostrophe = base.find('\'');
        apostrophe != std::string_view::npos && apostrophe > 0) {
        base = base.substr(0, apostrophe);
    }
    const WordNet::Weights weights = wordNet_->weights(base);
    int best = -1;
    for (int part = 0; part < 4; ++part) {
        // The strict comparison gives a tie to the earlier part, in the order noun, verb,
        // adjective, adverb. Weights of 3, 3, 0, 0 give a noun and 1, 4, 0, 0 a verb; with 0
        // throughout best stays -1 and the switch falls to its default.
        if (weights[part] > 0 && (best < 0 || weights[part] > weights[best])) best = part;
    }
    switch (best) {
        case WordNet::noun:
            return LexicalClass::noun;
        case WordNet::verb:
            return LexicalClass::verb;
        case WordNet::adjective:
            return LexicalClass::adjective;
        case WordNet::adverb:
            return LexicalClass::adverb;
        default:
            break;
    }
    // The word is unknown to WordNet, so its characters decide. The scan reads the original word
    // because the lower-case copy has lost its capitals.
    bool capital = false, letter = false, digit = false;
    utf8::forEachScalar(word, [&](char32_t scalar) {
        capital = capital || isInClass(scalar, CharacterClass::uppercase);
        letter = letter || isInClass(scalar, CharacterClass::letters);
        digit = digit || isInClass(scalar, CharacterClass::decimalDigits);
    });
    // A capital anywhere, or letters mixed with digits, reads as a noun: an unknown "Zorblat" or
    // "x27" is one, while "zorblat" is some other word.
    return capital || (letter && digit) ? LexicalClass::noun : LexicalClass::otherWord;
}

std::vector<LexicalToken> WordNetLexicalTagger::tag(std::string_view text) const {
    std::vector<LexicalToken> tokens;
    // One token per word in text order, with its range in the original text; a text without words
    // gives an empty list.
    for (const TextRange& range : wordRanges(text)) tokens.push_back({range, classify(range.of(text))});
    return tokens;
}

}  // namespace nimbret
