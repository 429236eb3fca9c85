/*
 * Finds questions in a context snapshot with regular expressions and word lists. detect gathers
 * text from the snapshot and passes it to sentences, which cuts it up and hands the sentences to
 * fromSentence. That one normalizes the sentence, collects the kinds of answer its cues name,
 * decides whether it asks at all, and only then extracts the content words. The compiled patterns
 * and the stop words are shared, built on first use and read-only afterwards.
 */
#include "NimbretCore/passages/Question.h"

#include "NimbretCore/text/QueryText.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Lines.h"
#include "platform/text/Regex.h"
#include "platform/text/Sentences.h"

namespace nimbret {

namespace {

// Shared by topicTest and requestTest, which set the word boundaries around it, so a word added
// here widens both. The enclosing group keeps the alternation from splitting those patterns.
constexpr std::string_view topicWords =
    "(?:password|passcode|pin|code|wi-?fi|network|ssid|number|phone|address|e-?mail|dates?|price|cost|total|"
    "amount|account|routing|policy|confirmation|reference|booking|reservation|tracking|serial|license|plate|"
    "vin|"
    "username|login|combination|extension|mileage|balance)";

// Written in lower case with straight apostrophes, so text must be normalized the way fromSentence
// does it before matching.
struct Patterns {
    Regex replyPrefix{R"(^(?:(?:re|fwd?)\s*:\s*)+)"};
    Regex fillerPrefix{R"(^(?:(?:so|and|also|but|hey|hi|ok|okay|oh|btw|sorry|quick question)\b[,!:]?\s*)+)"};
    Regex dateCue{
        R"(\b(?:what|which) (?:date|day|time|year|month)\b|\bhow long ago\b|\bsince when\b|\b(?:remember|know|recall) when\b|\bdates?\b)"};
    // The lookbehind keeps "email address" or "ip address" from counting as a place.
    Regex addressCue{R"((?<!email |e-mail |ip |web |mac )\baddress\b)"};
    Regex phoneCue{R"(\b(?:phone|cell|mobile|telephone)\b)"};
    Regex emailCue{R"(\be-?mail\b)"};
    Regex moneyCue{
        R"(\bhow much\b|\b(?:price|cost|costs|total|amount|fee|charge|balance|rent|deposit|paid|owe)\b)"};
    Regex numberCue{
        R"(\bhow many\b|\b(?:number|no\.|id|code|pin|confirmation|reference|tracking|serial|account|policy|member|mileage|vin|password|passcode)\b|#)"};
    // Keeps "how are you" from reading as a question while "how much is it" does.
    Regex howTest{R"(^how (?:much|many|long ago|old)\b)"};
    Regex topicTest{std::string(R"(\b)") + std::string(topicWords) + R"(\b)"};
    Regex possessiveTest{
        R"(^(?:what|which|who)(?:'s|s| is| was| are| were)\s+(?:the|my|our|your|their|his|her|its)\b)"};
    // Wants a verb, at most two words, a determiner, at most two words and a topic: "forgot the
    // new door code" fits with none before "the" and two after it.
    Regex requestTest{
        std::string(
            R"(\b(?:need|send|forgot|forget|remind|share|text|give|have|know|remember|lost|find)\b(?:\s+\S+){0,2}?\s+(?:the|your|my|our|his|her|their)\s+(?:\S+\s+){0,2}?\b)") +
        std::string(topicWords) + R"(\b)"};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The leading run of characters that are letters or "'".
std::string_view firstWord(std::string_view text) {
    CharacterIterator characters(text);
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = characters.next(end);
        const std::string_view character = text.substr(end, next - end);
        // Keeping the apostrophe leaves "what's" whole, the form fromSentence compares with.
        if (character != "'" && !startsWithClass(character, CharacterClass::letters)) break;
        end = next;
    }
    return text.substr(0, end);
}

// `word` must be in lower case, as the entries of Question::stopWords are. "2024" is dropped as
// all numeric, while "a12" passes that test.
bool isContentWord(std::string_view word) {
    if (characterCount(word) < 3) return false;
    bool allNumeric = true;
    forEachCharacter(word, [&](std::string_view character) {
        if (!startsWithClass(character, CharacterClass::numeric)) allNumeric = false;
    });
    if (allNumeric) return false;
    return !Question::stopWords().contains(word) && !QueryBuilder::stopWords().contains(word);
}

// Compares single bytes, so `characters` may hold only ASCII; otherwise a multi-byte character
// could be cut apart.
std::string_view trimmedOf(std::string_view piece, std::string_view characters) {
    while (!piece.empty() && characters.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && characters.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    return piece;
}

// A word is a run of alphanumerics, "-" and "#", stripped of those two marks at its ends: "#a12,"
// gives "a12", and "wi-fi" is not split. Repeats stay in; detect drops them when it merges.
std::vector<std::string> contentWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    auto finish = [&](std::size_t end) {
        const std::string_view piece = trimmedOf(text.substr(start, end - start), "-#");
        if (isContentWord(piece)) words.emplace_back(piece);
    };
    std::size_t offset = 0;
    forEachCharacter(text, [&](std::string_view character) {
        const std::size_t position = static_cast<std::size_t>(character.data() - text.data());
        offset = position + character.size();
        if (character == "-" || character == "#" || startsWithClass(character, CharacterClass::alphanumerics))
            return;
        finish(position);
        start = offset;
    });
    // The last word has no separator behind it to finish it.
    finish(text.size());
    return words;
}

}  // namespace

std::string_view rawValue(Question::Kind kind) {
    return questionKindNames.nameOf(kind);
}

std::optional<Question::Kind> questionKind(std::string_view value) {
    return questionKindNames.valueNamed(value);
}

// contentWords splits at apostrophes, so "what's" arrives as "what" and "s"; entries such as
// "whats" cover text typed without one. Words under three characters need no entry, since
// isContentWord drops them first.
const std::unordered_set<std::string_view>& Question::stopWords() {
    static const std::unordered_set<std::string_view> words{
        "what",   "whats",   "when",     "whens", "where", "wheres", "which",   "who",       "whos",
        "whose",  "how",     "the",      "and",   "are",   "was",    "were",    "did",       "does",
        "has",    "had",     "can",      "you",   "our",   "his",    "her",     "its",       "they",
        "any",    "for",     "get",      "got",   "again", "last",   "still",   "know",      "remember",
        "recall", "tell",    "give",     "send",  "need",  "much",   "many",    "long",      "ago",
        "ever",   "exactly", "actually", "think", "sure",  "anyone", "someone", "something", "remind",
        "forgot", "forget",  "find",     "there", "share", "text",   "lost",
    };
    return words;
}

std::optional<Question> Question::fromSentence(std::string_view sentence) {
    const Patterns& p = patterns();
    // Text often carries the curly apostrophe, which neither the patterns nor the comparisons
    // below would match.
    std::string text = replacedAll(lowercased(sentence), "\u2019", "'");
    text = std::string(trimmed(text, CharacterClass::whitespacesAndNewlines));
    // Reply marks go before fillers because both patterns are anchored at the start: "re: so when
    // is it" becomes "so when is it", then "when is it". The other way round, "so" would remain as
    // the first word.
    text = p.replyPrefix.replacingMatches(text, "");
    text = p.fillerPrefix.replacingMatches(text, "");

    // A view into `text`, which must stay unmodified from here on.
    const std::string_view first = firstWord(text);
    Question question;
    // Cues add up: "what's your phone number" yields both phone and number.
    if (first.starts_with("when") || p.dateCue.hasMatch(text)) question.kinds.insert(Kind::date);
    if (first.starts_with("where") || p.addressCue.hasMatch(text)) question.kinds.insert(Kind::address);
    if (p.phoneCue.hasMatch(text)) question.kinds.insert(Kind::phone);
    if (p.emailCue.hasMatch(text)) question.kinds.insert(Kind::email);
    if (p.moneyCue.hasMatch(text)) question.kinds.insert(Kind::money);
    if (p.numberCue.hasMatch(text)) question.kinds.insert(Kind::number);

    bool asks = false;
    if (first == "when" || first == "when's" || first == "where" || first == "where's") {
        asks = true;
    } else if (first == "how" || first == "how's") {
        asks = p.howTest.hasMatch(text);
    } else if (first == "what" || first == "what's" || first == "whats" || first == "which" ||
               first == "who" || first == "who's" || first == "whose") {
        // "what's up" is refused, while "what's the plan" passes by its determiner without any
        // kind, so callers must expect empty kinds.
        asks = !question.kinds.empty() || p.topicTest.hasMatch(text) || p.possessiveTest.hasMatch(text);
    } else {
        asks = p.requestTest.hasMatch(text);
    }
    if (!asks) return std::nullopt;
    question.words = contentWords(text);
    return question;
}

std::vector<Question> Question::sentences(std::string_view text, bool requiringQuestionMark) {
    std::vector<Question> found;
    for (std::string_view line : lines(text)) {
        if (line.empty()) continue;
        for (const TextRange& range : sentenceRanges(line)) {
            const std::string_view sentence = range.of(line);
            if (requiringQuestionMark && sentence.find('?') == std::string_view::npos) continue;
            if (auto question = fromSentence(sentence)) found.push_back(std::move(*question));
        }
    }
    return found;
}

std::optional<Question> Question::detect(const ContextSnapshot& snapshot) {
    // The line feed keeps a sentence from running from the selection into the focused text.
    std::vector<Question> found = sentences(
        QueryBuilder::clean(snapshot.selection) + "\n" + QueryBuilder::clean(snapshot.focusedText), false);
    for (Question& question :
         sentences(QueryBuilder::cleanTitle(snapshot.windowTitle, snapshot.appName), true)) {
        found.push_back(std::move(question));
    }
    if (found.empty()) {
        found = sentences(QueryBuilder::clean(characterSuffix(snapshot.visibleText, 3000)), true);
        // Of five questions the first three go. The size test also keeps end() - 2 inside the
        // vector.
        if (found.size() >= 3) found.erase(found.begin(), found.end() - 2);
    }
    if (found.empty()) return std::nullopt;
    // Kinds are united, and a repeated word keeps the place of its first occurrence.
    Question merged;
    std::unordered_set<std::string> seen;
    for (const Question& question : found) {
        merged.kinds.insert(question.kinds.begin(), question.kinds.end());
        for (const std::string& word : question.words) {
            if (seen.insert(word).second) merged.words.push_back(word);
        }
    }
    return merged;
}

}  // namespace nimbret
