/*
 * Checks that runs of capitalised words are joined into names and sorted into people,
 * organizations and places. The fixture's tests rely on installed word lists and skip without
 * them; another test passes empty lists to show what capitalisation alone achieves. Most
 * comparisons use the helper names, which drops tokens that carry no name, so the token tests call
 * tag directly. The last test covers the table-driven double, which matches given names literally.
 */
#include "platform/language/WordListNameTagger.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

using Tagged = std::vector<std::pair<std::string, NameType>>;

// Keeps tokens that have a name and copies their text. Ordinary words are dropped here, so a
// result of {} means no names, not no tokens.
Tagged names(const NameTagger& tagger, std::string_view text) {
    Tagged out;
    for (const NameToken& token : tagger.tag(text)) {
        if (token.name) out.emplace_back(token.range.of(text), *token.name);
    }
    return out;
}

// The word lists come from Debian packages that scripts/setup installs.
class WordListNameTaggerTest : public ::testing::Test {
  protected:
    // The fixture, including its tagger, is constructed before this runs, so construction has to
    // work without the lists too. "the" serves as a probe: if it is not an ordinary word, the
    // English list was not loaded.
    void SetUp() override {
        if (EnglishWords::shared()->isOrdinaryWord("the") == false || WordNet::shared()->empty()) {
            GTEST_SKIP() << "the wamerican and wordnet-base word lists are not installed";
        }
    }
    WordListNameTagger tagger;
};

TEST_F(WordListNameTaggerTest, JoinsMultiWordNamesAndTellsTheirKinds) {
    // The dot of "Inc." stays outside the name.
    EXPECT_EQ(names(tagger, "Yesterday I met Ada Lovelace at Acme Inc. in Springfield."),
              (Tagged{{"Ada Lovelace", NameType::personalName},
                      {"Acme Inc", NameType::organizationName},
                      {"Springfield", NameType::placeName}}));
    // The lower-case "of" doesn't break the name, because it links two parts of an organization.
    EXPECT_EQ(names(tagger, "She studied at the University of Oxford and works for Zentrix GmbH."),
              (Tagged{{"University of Oxford", NameType::organizationName},
                      {"Zentrix GmbH", NameType::organizationName}}));
    // The dot after the initial doesn't end the name, but the possessive ending is cut off.
    EXPECT_EQ(names(tagger, "We walked down Baker Street to see John F. Kennedy's statue."),
              (Tagged{{"Baker Street", NameType::placeName}, {"John F. Kennedy", NameType::personalName}}));
}

TEST_F(WordListNameTaggerTest, OrdinaryWordsAtTheStartOfASentenceAreNoNames) {
    struct Case {
        const char* text;
        Tagged expected;
    };
    // A capital at the start of a sentence proves little, so an ordinary word there is cut from
    // the run: "Tomorrow Ada Lovelace" gives just "Ada Lovelace". "Will" is also an ordinary word,
    // yet it stays when a surname follows, as in "Will Smith", and is dropped in "Will you call?".
    // Monday and May are capitalised within the sentence and still are no names.
    const Case cases[] = {
        {"Tomorrow we leave.", {}},
        {"Please send it. Thanks!", {}},
        {"Tomorrow Ada Lovelace arrives.", {{"Ada Lovelace", NameType::personalName}}},
        {"Will Smith called.", {{"Will Smith", NameType::personalName}}},
        {"Will you call?", {}},
        // A sentence-initial word that is no dictionary word stays a name.
        {"Zorblax said hello.", {{"Zorblax", NameType::personalName}}},
        {"- Paris is lovely", {{"Paris", NameType::placeName}}},
        {"I saw it on Monday in May.", {}},
        {"See the NASA report", {{"NASA", NameType::organizationName}}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(tagger, c.text), c.expected) << c.text;
}

TEST_F(WordListNameTaggerTest, EveryWordIsATokenAndPunctuationIsLeftOut) {
    const std::string text = "Hi, Ada Lovelace!";
    const auto tokens = tagger.tag(text);
    // "Hi" is one token without a name and "Ada Lovelace" is one token for two words; the comma
    // and the exclamation mark give none.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].range.of(text), "Hi");
    EXPECT_FALSE(tokens[0].name);
    EXPECT_EQ(tokens[1].range.of(text), "Ada Lovelace");
    EXPECT_TRUE(tagger.tag("").empty());
    EXPECT_TRUE(tagger.tag(" .,; ").empty());
}

TEST(WordListNameTagger, WithoutWordListsCapitalisedRunsStillReadAsNames) {
    // Missing files give empty lists, not an error. The sentence below starts in lower case, so no
    // capitalised first word has to be judged without a dictionary.
    const auto noWords = EnglishWords::load({"/nonexistent/words", "/nonexistent/names"});
    const auto noWordNet = WordNet::load("/nonexistent/wordnet");
    const WordListNameTagger tagger(noWords, noWordNet);
    EXPECT_EQ(names(tagger, "ask Ada Lovelace at Acme Inc"),
              (Tagged{{"Ada Lovelace", NameType::personalName}, {"Acme Inc", NameType::organizationName}}));
}

TEST(FixedNameTagger, TagsTheGivenNamesOnly) {
    // Both names match at the start of the text. The longer one must win although the shorter is
    // listed first, and the shorter is still found later on its own.
    const FixedNameTagger tagger({{"Ada", NameType::personalName}, {"Ada Lovelace", NameType::personalName}});
    const std::string text = "Ada Lovelace and Ada, Adam";
    const auto tokens = tagger.tag(text);
    // The four tokens are "Ada Lovelace", "and", "Ada" and "Adam"; words outside the table are
    // tokens without a name.
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].range.of(text), "Ada Lovelace");
    EXPECT_EQ(tokens[0].name, NameType::personalName);
    EXPECT_FALSE(tokens[1].name);
    EXPECT_EQ(tokens[2].range.of(text), "Ada");
    EXPECT_EQ(tokens[2].name, NameType::personalName);
    EXPECT_FALSE(tokens[3].name);  // "Adam" only begins with a name
}

}  // namespace
}  // namespace nimbret
