/*
 * Checks which word class the tagger gives to single words through classify and to the words of a
 * running text through tag. The first test needs the installed WordNet data and skips without it.
 * The second loads WordNet from a path that doesn't exist, which gives the same result on any
 * machine and shows what remains without a dictionary. The last one covers the table-driven
 * double.
 */
#include "platform/language/WordNetLexicalTagger.h"

#include <gtest/gtest.h>

#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

TEST(WordNetLexicalTagger, ClassesOfWords) {
    // Words such as "invoice" get their class from WordNet, so without it the table below would
    // fail for reasons unrelated to the tagger.
    if (WordNet::shared()->empty()) GTEST_SKIP() << "wordnet-base is not installed";
    const WordNetLexicalTagger tagger;
    using L = LexicalClass;
    struct Case {
        const char* word;
        LexicalClass lexicalClass;
    };
    // Inflected forms get the class of their base word, as in "cities", "ran" and "happier".
    // Contractions work with a plain or a typographic apostrophe. For unknown words the shape
    // decides: lower-case "kubernetes" is otherWord, while capitalised "Zorblax" and the
    // letter-digit mix "abc123" are nouns.
    const Case cases[] = {
        {"the", L::determiner},
        {"she", L::pronoun},
        {"between", L::preposition},
        {"because", L::conjunction},
        {"not", L::particle},
        {"could", L::verb},
        {"don't", L::verb},
        {"I\u2019ll", L::pronoun},
        {"wow", L::interjection},
        {"42", L::number},
        {"3.14", L::number},
        {"seven", L::number},
        {"invoice", L::noun},
        {"invoices", L::noun},
        {"cities", L::noun},
        {"running", L::verb},
        {"ran", L::verb},
        {"happy", L::adjective},
        {"happier", L::adjective},
        {"quickly", L::adverb},
        {"Receipt", L::noun},
        {"kubernetes", L::otherWord},
        {"Zorblax", L::noun},
        {"abc123", L::noun},
        {"\u00e9t\u00e9", L::otherWord},
    };
    for (const Case& c : cases) EXPECT_EQ(tagger.classify(c.word), c.lexicalClass) << c.word;
}

TEST(WordNetLexicalTagger, TagsEveryWordOfAText) {
    const WordNetLexicalTagger tagger(WordNet::load("/nonexistent"));  // closed classes and shapes only
    // The hyphen splits XJ-9 into two tokens, a noun and a number, and punctuation yields none.
    // "quote" ends as otherWord because no dictionary is there to call it a noun.
    const std::string text = "The XJ-9 quote, and 2024!";
    std::vector<std::pair<std::string, LexicalClass>> tags;
    for (const LexicalToken& token : tagger.tag(text))
        tags.emplace_back(token.range.of(text), token.lexicalClass);
    EXPECT_EQ(tags, (std::vector<std::pair<std::string, LexicalClass>>{{"The", LexicalClass::determiner},
                                                                       {"XJ", LexicalClass::noun},
                                                                       {"9", LexicalClass::number},
                                                                       {"quote", LexicalClass::otherWord},
                                                                       {"and", LexicalClass::conjunction},
                                                                       {"2024", LexicalClass::number}}));
}

TEST(FixedLexicalTagger, UsesItsTable) {
    // The second argument is the class for words outside the table, so "find" becomes a verb.
    const FixedLexicalTagger tagger({{"slides", LexicalClass::noun}}, LexicalClass::verb);
    const auto tokens = tagger.tag("find slides");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].lexicalClass, LexicalClass::verb);
    EXPECT_EQ(tokens[1].lexicalClass, LexicalClass::noun);
}

}  // namespace
}  // namespace nimbret
