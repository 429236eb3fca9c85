/*
 * Tests how QueryBuilder draws words from a text: names, identifiers, rare terms and signs that
 * the writer wants something found again. Tests of names, rare terms and most identifiers use the
 * shared standard language services, while a fixed detector and a recording frequency table stand
 * in where exact findings or calls matter. Rare terms take two steps, picking candidates from the
 * text and then asking the table for their counts, so those tests check both the words asked for
 * and the words returned. The remaining tests call the static helpers with plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbretCore/recall/QueryBuilder.h"
#include "StandardLanguage.h"
#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

using Words = std::vector<std::string>;
using testsupport::StandardLanguageTest;

class QueryEntitiesTest : public StandardLanguageTest {
  protected:
    // Uses the same name tagger as tagged() below, so the two results for a text can be compared
    // directly.
    Words entities(std::string_view text, const QueryBuilder::WordSet& ignoring = {}) const {
        return QueryBuilder::entities(text, ignoring, *language.names);
    }
    // The tagged names of `text`, to show that a refusal is the entity rule's and not the tagger's.
    Words tagged(std::string_view text) const {
        Words out;
        for (const NameToken& token : language.names->tag(text)) {
            if (token.name) out.emplace_back(token.range.of(text));
        }
        return out;
    }
};

TEST_F(QueryEntitiesTest, ASingleNameAtASentenceStartCountsOnlyWhenAlsoSeenMidSentence) {
    struct Case {
        const char* text;
        Words names;
    };
    // One mention inside a sentence vouches for the others, before or after it: the second row
    // returns Zorblax twice, once for each capitalised mention. Names of two words need no such
    // support, as Ada Lovelace shows at the very start.
    const Case cases[] = {
        {"Zorblax said hello.", {}},
        {"Zorblax said hello. Then I told Zorblax no.", {"Zorblax", "Zorblax"}},
        {"Then I told Zorblax no. zorblax? Zorblax said hello.", {"Zorblax", "Zorblax"}},
        {"Ada Lovelace wrote it.", {"Ada Lovelace"}},
        // Line starts, also after leading white space and opening marks, and colons start sentences.
        {"We signed.\n  Halvorsen agreed.", {}},
        {"\"Halvorsen agreed.", {}},
        {"\u2022 Halvorsen agreed.", {}},
        {"- Halvorsen agreed.", {}},
        {"(Halvorsen agreed.)", {}},
        {"Note: Halvorsen agreed.", {}},
        {"Well, Halvorsen agreed.", {"Halvorsen"}},
        {"Marta Kowalska asked.\nMarta Kowalska agreed.", {"Marta Kowalska", "Marta Kowalska"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(entities(c.text), c.names) << c.text;
        // An empty result proves the rule only if the tagger had found a name to refuse. The empty
        // text is exempt, having nothing to tag.
        if (c.names.empty() && *c.text) {
            EXPECT_FALSE(tagged(c.text).empty()) << c.text;
        }
    }
}

TEST_F(QueryEntitiesTest, AcronymsToolNamesStopWordsAndIgnoredWordsAreRefused) {
    struct Case {
        const char* text;
        const char* refused;
    };
    // The names stand inside their sentences, so the sentence-start rule cannot be what refuses
    // them.
    const Case cases[] = {
        {"We asked NASA about it.", "NASA"},        {"We asked NASa about it.", "NASa"},
        {"Then we asked Figma about it.", "Figma"}, {"Then we asked Python about it.", "Python"},
        {"Then we asked Gmail about it.", "Gmail"}, {"Then we asked Zotero about it.", "Zotero"},
    };
    // The app's own name reaches the rule through this set, which is passed for every row.
    const QueryBuilder::WordSet ignoring = QueryBuilder::appWords("Zotero");
    for (const Case& c : cases) {
        // Stops the test if the tagger finds anything but this one name, since the refusal below
        // would then prove nothing.
        ASSERT_EQ(tagged(c.text), Words{c.refused}) << c.text;
        EXPECT_TRUE(entities(c.text, ignoring).empty()) << c.text;
    }
    EXPECT_EQ(entities("Then we asked McDonald and NaSa about it."), (Words{"McDonald", "NaSa"}));
}

TEST(QueryBuilderEntityWord, CountsLettersAndCapitals) {
    struct Case {
        const char* word;
        bool accepted;
    };
    // Three capitals in a row refuse NASa, while the two separate ones in NaSa pass. The space
    // lets NEW YORK through although all its letters are capitals. Al is too short with two
    // characters; Ada, with three, is long enough.
    const Case cases[] = {
        {"Halvorsen", true},   {"Al", false},
        {"Ada", true},         {"IBM", false},
        {"NASA", false},       {"NASa", false},
        {"NaSa", true},        {"McDonald", true},
        {"O'Neil", true},      {"NEW YORK", true},
        {"monday", false},     {"Github", false},
        {"E\u0301mile", true}, {"E\u0301TE\u0301", false},  // decomposed capitals are capitals
        {"X-1", true},         {"Ünal", true},
    };
    for (const Case& c : cases) EXPECT_EQ(QueryBuilder::isEntityWord(c.word, {}), c.accepted) << c.word;
    // The set holds the word in lower case and the tested word has a capital, so the comparison
    // has to ignore case.
    EXPECT_FALSE(QueryBuilder::isEntityWord("Keynote", {"keynote"}));
}

TEST(QueryBuilderStartsSentence, WalksBackOverWhiteSpaceAndOpeningMarks) {
    struct Case {
        std::string text;
        std::size_t position;
        bool starts;
    };
    // Positions are UTF-8 byte offsets. In the row with the curly double quote, six bytes come
    // before the mark and the mark takes three, so the name starts at 9. In the row with the
    // combining accent, 4 is the accent's second byte; it is taken back to the e at 2, which
    // follows a full stop and a space. A position past the end starts no sentence.
    const Case cases[] = {
        {"Ada", 0, true},
        {"say Ada", 4, false},
        {"end. Ada", 5, true},
        {"end!\t \"Ada", 7, true},
        {"why? (\u201CAda", 9, true},
        {"to: \u2018Ada", 7, true},
        {"so, Ada", 4, false},
        {"so,\nAda", 4, true},
        // "\r\n" is one character and no line feed: it is white space, passed over like a space.
        {"so,\r\nAda", 5, false},
        {"end.\r\nAda", 6, true},
        {"* - \u2022 Ada", 8, true},
        {"x\u2022Ada", 4, false},
        // A position inside a character is taken back to its start.
        {". e\u0301", 4, true},
        {"Ada", 99, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QueryBuilder::startsSentence(c.text, c.position), c.starts) << c.text << " @" << c.position;
    }
}

TEST_F(StandardLanguageTest, IdentifiersDropYearsAndLongIntegersButNeverDetectorFindings) {
    struct Case {
        const char* text;
        Words identifiers;
    };
    // 2024 and 2100 are dropped as years, while 1899 and 2101 fall outside the range. The 13-digit
    // serial is dropped for its length, yet the 20-digit number stays because it does not fit into
    // 64 bits. Years inside a longer code, as in INV-2024, do not count against it.
    const Case cases[] = {
        {"in 2024 and 1899, 2100 or 2101", {"1899", "2101"}},
        {"case 12345 and serial 1234567890123", {"12345"}},
        {"codes INV-2024, AB#1900, PO-12-3 and 4821-2024", {"INV-2024", "AB#1900", "4821-2024"}},
        {"too long for 64 bits: 99999999999999999999", {"99999999999999999999"}},
        {"write to ann.lee+x@mail.example.co.uk or bob@example.org",
         {"ann.lee+x@mail.example.co.uk", "bob@example.org"}},
        // Detector findings come first and are taken whole, whatever digits they hold.
        {"call +4915112345678 now", {"+4915112345678"}},
        {"We live at 2024 Main Street, Springfield, IL 62701 since 2019.",
         {"2024 Main Street, Springfield, IL 62701", "62701"}},
        {"phone (415) 555-2024", {"(415) 555-2024"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The patterns also run over text the detector has already taken, which is why 62701
        // appears both within the address and by itself. The phone number's 13 digits are too long
        // to come back the same way.
        EXPECT_EQ(QueryBuilder::identifiers(c.text, language.dataDetector.get()), c.identifiers) << c.text;
    }
}

TEST(QueryBuilderIdentifiers, TakeOnlyPhoneNumbersAndAddressesFromTheDetector) {
    const FixedDataDetector detector({{"next Friday", DataKind::date},
                                      {"555 0100", DataKind::phoneNumber},
                                      {"1 Main St", DataKind::address}});
    // The date is ignored. 0100 follows as a pattern match of its own, found inside the phone
    // number.
    EXPECT_EQ(QueryBuilder::identifiers("1 Main St next Friday, 555 0100", &detector),
              (Words{"1 Main St", "555 0100", "0100"}));
    // A null detector is allowed and leaves the patterns to work alone, so the address and the
    // whole phone number are gone.
    EXPECT_EQ(QueryBuilder::identifiers("1 Main St next Friday, 555 0100, ref 88421", nullptr),
              (Words{"0100", "88421"}));
}

// A document-frequency table that records its calls.
struct FrequencyTable {
    std::unordered_map<std::string, std::int64_t> counts;
    std::int64_t total = 0;
    std::vector<std::vector<std::string>> calls;

    // The returned function keeps a pointer to this table, so the table must outlive it and stay
    // in place.
    QueryBuilder::FrequencyLookup lookup() {
        return [this](const std::vector<std::string>& words) {
            calls.push_back(words);
            IndexStore::DocumentFrequencies found;
            found.total = total;
            for (const std::string& word : words) {
                // A word without a count is left out of the answer instead of being reported as
                // zero.
                if (const auto count = counts.find(word); count != counts.end()) found.counts.insert(*count);
            }
            return found;
        };
    }
};

class QueryRareTermsTest : public StandardLanguageTest {
  protected:
    Words rareTerms(std::string_view text, const QueryBuilder::WordSet& excluding = {}) {
        return QueryBuilder::rareTerms(text, table.lookup(), excluding, *language.lexicalClasses);
    }
    // Calls add up within one test and start empty in the next, because the framework builds a new
    // fixture for each test.
    FrequencyTable table;
};

TEST_F(QueryRareTermsTest, TheLimitIsTwoUnitsOrAHundredthOfTheIndex) {
    const std::string text = "zeolite gasket manifold flange sprocket";
    table.counts = {{"zeolite", 1}, {"gasket", 2}, {"manifold", 3}, {"flange", 10}, {"sprocket", 11}};
    // A hundredth of 150 is 1.5, so the floor of two units applies and gasket, at 2, is the last
    // to pass.
    table.total = 150;
    EXPECT_EQ(rareTerms(text), (Words{"zeolite", "gasket"}));
    // A hundredth of 1000 is 10, which is inclusive: flange at 10 passes and sprocket at 11 does
    // not.
    table.total = 1000;
    EXPECT_EQ(rareTerms(text), (Words{"zeolite", "gasket", "manifold", "flange"}));
    // With an empty index no term is rare, though the lookup is still made, as the three recorded
    // calls show.
    table.total = 0;
    EXPECT_TRUE(rareTerms(text).empty());
    EXPECT_EQ(table.calls.size(), 3u);
    EXPECT_EQ(table.calls[0], (Words{"zeolite", "gasket", "manifold", "flange", "sprocket"}));
}

TEST_F(QueryRareTermsTest, CandidatesAreLongNonNumericNounsThatAreNeitherStopWordsNorExcluded) {
    table.total = 150;
    // Three-letter words, numbers, stop words, excluded words, verbs and adjectives are never looked up;
    // tool names are.
    rareTerms(
        "The cog, 12345 and 2024-05 Thanks! Halvorsen quickly painted the gasket beautiful figma Gasket",
        {"halvorsen"});
    ASSERT_EQ(table.calls.size(), 1u);
    // The second Gasket differs only in case and is merged with the first, so the table is asked
    // once for it.
    EXPECT_EQ(table.calls[0], (Words{"gasket", "figma"}));
    // Nothing to look up: no call.
    EXPECT_TRUE(rareTerms("the cog ran 2024 quickly").empty());
    EXPECT_TRUE(rareTerms("").empty());
    EXPECT_EQ(table.calls.size(), 1u);
}

TEST_F(QueryRareTermsTest, AtMostEightRarestFirstFromAtMostThreeHundredLookups) {
    std::string text;
    for (int i = 0; i < 320; ++i) {
        // Two letters count in base 26, which gives 320 distinct words. Number 299 is 11 times 26
        // plus 13, so its letters are l and n and the word is zqlnx.
        const std::string word = "zq" + std::string(1, static_cast<char>('a' + i / 26 % 26)) +
                                 std::string(1, static_cast<char>('a' + i % 26)) + "x";
        text += word + " ";
        // The last lookup is the rarest; ties keep text order.
        table.counts[word] = i == 299 ? 1 : i == 320 - 1 ? 1 : 2;
    }
    table.total = 150;
    const Words rare = rareTerms(text);
    ASSERT_EQ(table.calls.size(), 1u);
    EXPECT_EQ(table.calls[0].size(), 300u);
    // zqlnx leads with a count of 1. The other seven places go to the earliest words with a count
    // of 2, which is still within the limit for an index of 150.
    EXPECT_EQ(rare, (Words{"zqlnx", "zqaax", "zqabx", "zqacx", "zqadx", "zqaex", "zqafx", "zqagx"}));
}

TEST(QueryBuilderRecallIntent, MatchesRequestsToFindOrResend) {
    struct Case {
        const char* text;
        bool intent;
    };
    // Again counts at the end of a line, with or without a question mark, but not when the
    // sentence runs on after it, as in the third row. Case is ignored, and can't is recognised
    // with a straight or a curly apostrophe.
    const Case cases[] = {
        {"what was the name of that bakery again?", true},
        {"Who sent the invoice again\nthanks", true},
        {"who knows why it broke again and again today", false},
        {"do you still have the slides from Monday", true},
        {"could you resend the deck", true},
        {"please forward the minutes to me again", true},
        {"i'll dig up the contract tonight", true},
        {"let me pull up our notes", true},
        {"where's that photo of the whiteboard", true},
        {"Where did we put the receipts", true},
        {"I can\u2019t find the slides", true},
        {"I CAN'T FIND THE SLIDES", true},
        {"don't remember the address", true},
        {"remind me what we agreed", true},
        {"i forgot where the keys are", true},
        {"what's that tool called", true},
        {"the slides look great", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QueryBuilder::recallIntent(c.text), c.intent) << c.text;
}

TEST(QueryBuilderTables, HoldTheirWordsAndPatterns) {
    // The exact sizes are pinned, so adding or removing an entry in these tables means changing
    // the number here too.
    EXPECT_EQ(QueryBuilder::toolNames().size(), 30u);
    for (const char* word : {"claude", "cloudflare", "messages"})
        EXPECT_TRUE(QueryBuilder::toolNames().contains(word));
    EXPECT_EQ(QueryBuilder::identifierPatterns().size(), 2u);
    EXPECT_EQ(QueryBuilder::intentPatterns().size(), 8u);
    // Validity is checked pattern by pattern because a sample text can match through one pattern
    // and hide that another is broken.
    for (const Regex& pattern : QueryBuilder::identifierPatterns()) EXPECT_TRUE(pattern.isValid());
    for (const Regex& pattern : QueryBuilder::intentPatterns()) EXPECT_TRUE(pattern.isValid());
}

}  // namespace
}  // namespace nimbret
