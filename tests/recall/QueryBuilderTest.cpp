/*
 * Checks how a snapshot of what the user is looking at becomes a search query. The selection, the
 * focused text, the window title, the recipients and the visible text are cleaned and joined into
 * one dense text of limited length, while names, identifiers, rare words and a sign of recall
 * intent are gathered beside it. Names from the visible text alone are kept apart from the others,
 * and rare words depend on a lookup of document frequencies that the caller passes in. The first
 * tests build whole queries; the later ones take the helper functions one by one.
 */
#include "NimbretCore/recall/QueryBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StandardLanguage.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/Characters.h"
#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

using Words = std::vector<std::string>;
using testsupport::StandardLanguageTest;

// Sets the fields that the tests vary and gives the others fixed values. The initializer goes by
// position, so its order must follow the order of the fields in ContextSnapshot.
ContextSnapshot snapshot(std::string app, std::string title, std::string selection, std::string focused,
                         std::string visible, Words recipients = {}) {
    return ContextSnapshot{std::move(app),
                           "org.example.app",
                           std::move(title),
                           std::nullopt,
                           std::nullopt,
                           std::move(selection),
                           std::move(focused),
                           std::move(visible),
                           std::move(recipients),
                           ContextSnapshot::Origin::accessibility,
                           Date()};
}

// Document frequencies from a fixed table of an index of `total` units, counting the calls.
struct Frequencies {
    std::unordered_map<std::string, std::int64_t> counts;
    std::int64_t total = 1000;
    int calls = 0;

    // The returned function points back to this object, so the object must stay alive and in place
    // while a query is being built.
    QueryBuilder::FrequencyLookup lookup() {
        return [this](const std::vector<std::string>& words) {
            ++calls;
            IndexStore::DocumentFrequencies found;
            found.total = total;
            for (const std::string& word : words) {
                // A word that is not in the table is left out of the answer and not reported with
                // a count of zero.
                if (const auto count = counts.find(word); count != counts.end()) found.counts.insert(*count);
            }
            return found;
        };
    }
};

TEST_F(StandardLanguageTest, BuildsQueriesFromSnapshots) {
    struct Case {
        const char* name;
        ContextSnapshot snapshot;
        Query query;
        std::string fullText;
        // The number of times the lookup may be called while one query is built.
        int lookups = 1;
    };
    // In the mail case the text from the "--" line on is cut, so "Zephyr" appears nowhere in the
    // query, although its count of 1 would make it rare. The title loses its app suffix, and the
    // run of four line feeds in the visible text shrinks to two. "Lindqvist" stands only in the
    // visible text and so becomes a context entity. The full text joins the quoted terms with OR,
    // sorted and without repeats: in the chat case the phone number is both an entity and an
    // identifier but appears once.
    const Case cases[] = {
        {"a mail reply with quoted lines and a signature",
         snapshot("Mail", "Re: Halvorsen contract \u2014 Mail", "",
                  "Hi Priya,\nI can\u2019t find the signed Halvorsen appendix. Could you resend it? Ref "
                  "INV-20417.\n--\nTom Becker\n+1 415 555 0132\n\nOn Tue, 3 Mar 2025, Priya Raman "
                  "<priya@example.org> wrote:\n> Attached the Zephyr draft.",
                  "Inbox\nPriya Raman: Halvorsen contract\n\n\n\nWe meet Lindqvist at the Kestrel office on "
                  "Friday.",
                  {"Priya Raman <priya@example.org>"}),
         Query{"Hi Priya,\nI can\u2019t find the signed Halvorsen appendix. Could you resend it? Ref "
               "INV-20417.\nRe: Halvorsen contract\nTo: Priya Raman <priya@example.org>\nInbox\nPriya "
               "Raman: Halvorsen contract\n\nWe meet Lindqvist at the Kestrel office on Friday.",
               {"Priya", "Halvorsen", "Priya Raman"},
               {"Lindqvist"},
               {"priya@example.org", "INV-20417"},
               {"appendix", "resend"},
               true},
         R"("Halvorsen" OR "INV-20417" OR "Lindqvist" OR "Priya" OR "Priya Raman" OR "appendix" OR )"
         R"("priya@example.org" OR "resend")"},
        {"a code editor",
         snapshot("Code", "parser.cpp - nimbret - Code", "decodeFrames(buffer, 2048)", "",
                  "int tokenizeHeader(const Buffer& buffer) {\n    // Fixes BUG-4821 reported by Marta "
                  "Kowalska\n    return decodeFrames(buffer, 2048);\n}\n"),
         Query{"decodeFrames(buffer, 2048)\nparser.cpp - nimbret\nint tokenizeHeader(const Buffer& "
               "buffer) {\n // Fixes BUG-4821 reported by Marta Kowalska\n return "
               "decodeFrames(buffer, 2048);\n}",
               {},
               {"Marta Kowalska"},
               {"BUG-4821"},
               {"decodeframes"},
               false},
         R"("BUG-4821" OR "Marta Kowalska" OR "decodeframes")"},
        {"a chat with recipients",
         snapshot("Messages", "Jonas Weber", "", "where did we put the Lisbon itinerary again?",
                  "Jonas Weber: the flight lands at 14:05\nMe: booked the hotel near Alfama",
                  {"Jonas Weber", "+4915112345678", "jonas@example.de"}),
         Query{"where did we put the Lisbon itinerary again?\nJonas Weber\nTo: Jonas Weber, "
               "+4915112345678, jonas@example.de\nJonas Weber: the flight lands at 14:05\nMe: booked "
               "the hotel near Alfama",
               {"Lisbon", "Jonas Weber", "+4915112345678"},
               {"Alfama"},
               {"+4915112345678", "jonas@example.de"},
               {"itinerary"},
               true},
         R"("+4915112345678" OR "Alfama" OR "Jonas Weber" OR "Lisbon" OR "itinerary" OR "jonas@example.de")"},
        {"no text", ContextSnapshot{}, Query{}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are out of 1000 units. Words with counts from 2 to 9 come out as rare terms
        // below, while "kestrel" at 30 and the more frequent words do not. "lindqvist" and
        // "alfama" have a count of 1 but are already context entities. The table is made anew for
        // each case, so the count of calls starts at zero.
        Frequencies frequencies{{{"appendix", 4},
                                 {"resend", 9},
                                 {"lindqvist", 1},
                                 {"kestrel", 30},
                                 {"itinerary", 3},
                                 {"flight", 200},
                                 {"hotel", 150},
                                 {"buffer", 500},
                                 {"decodeframes", 2},
                                 {"zephyr", 1},
                                 {"alfama", 1}}};
        const Query query = QueryBuilder::build(c.snapshot, frequencies.lookup(), language);
        EXPECT_EQ(query.dense, c.query.dense);
        EXPECT_EQ(query.entities, c.query.entities);
        EXPECT_EQ(query.contextEntities, c.query.contextEntities);
        EXPECT_EQ(query.identifiers, c.query.identifiers);
        EXPECT_EQ(query.rareTerms, c.query.rareTerms);
        EXPECT_EQ(query.recallIntent, c.query.recallIntent);
        EXPECT_EQ(query.fullText(), c.fullText);
        // The words are looked up together in one call, and a snapshot without text causes no call
        // at all.
        EXPECT_EQ(frequencies.calls, c.lookups);
        // Without a frequency lookup the query is the same but for its rare terms.
        Query withoutRareTerms = c.query;
        withoutRareTerms.rareTerms.clear();
        EXPECT_EQ(QueryBuilder::build(c.snapshot, {}, language), withoutRareTerms);
    }
}

TEST(QueryBuilderDense, JoinsPartsWithinTheRoomOfTwoThousandCharacters) {
    // Longer than the limit by itself, so the visible text fills whatever room the parts before it
    // leave.
    const std::string visible(2500, 'v');
    const std::string hundred(100, 's');
    struct Case {
        const char* name;
        ContextSnapshot snapshot;
        std::string dense;
    };
    // The room for a part is 2000 less the characters joined so far, and the line feed put before
    // the part is not taken off. After a selection of 100 characters, 1900 of the visible text
    // still fit, which makes 2001 in all. A part is added only if at least 41 characters of room
    // are left: after 1959 the title goes in, which brings the count to 1965, and the 35 left are
    // too few for the body. The minimum of 12 characters holds for the selection and the focused
    // text, as "Title" and "body" are shorter and stay.
    const Case cases[] = {
        {"only a long visible text", snapshot("", "", "", "", visible), std::string(2000, 'v')},
        {"a selection and a long visible text", snapshot("", "", hundred, "", visible),
         hundred + "\n" + std::string(1900, 'v')},
        {"parts under 12 characters are left out", snapshot("", "Title", "eleven char", "short", "body"),
         "Title\nbody"},
        {"recipients after the title",
         snapshot("", "T", "", "", "body", {"Ada Lovelace <ada@example.org>", "bob@example.org"}),
         "T\nTo: Ada Lovelace <ada@example.org>, bob@example.org\nbody"},
        {"no part once less than 41 characters of room are left",
         snapshot("", "Title", std::string(1960, 's'), "", "body"), std::string(1960, 's')},
        {"a part fits in 41 characters of room, the next part no more",
         snapshot("", "Title", std::string(1959, 's'), "", "body"), std::string(1959, 's') + "\nTitle"},
        {"a part is cut to the room left",
         snapshot("", "", std::string(1950, 's'), "", std::string(100, 'v')),
         std::string(1950, 's') + "\n" + std::string(50, 'v')},
        // "\r\n" is one character: a title ending in a carriage return takes one less room with the line
        // feed after it.
        {"the room after a title ending in a carriage return",
         snapshot("", "T\r", std::string(1900, 's'), "", visible, {"x"}),
         std::string(1900, 's') + "\nT\r\nTo: x\n" + std::string(92, 'v')},
        {"41 characters of room after a title ending in a carriage return",
         snapshot("", "T\r", std::string(1951, 's'), "", visible, {"x"}),
         std::string(1951, 's') + "\nT\r\nTo: x\n" + std::string(41, 'v')},
    };
    for (const Case& c : cases) EXPECT_EQ(QueryBuilder::build(c.snapshot).dense, c.dense) << c.name;

    // Characters, not bytes, are counted.
    std::string accents;
    // Each step adds one character of three bytes, so 2100 characters are cut to 2000, or 6000
    // bytes. A cut by bytes or scalars would give another size.
    for (int i = 0; i < 2100; ++i) accents += "e\u0301";
    const std::string dense = QueryBuilder::build(snapshot("", "", "", "", accents)).dense;
    EXPECT_EQ(characterCount(dense), 2000u);
    EXPECT_EQ(dense.size(), 2000u * 3);
}

TEST(QueryBuilderBuild, AShortSelectionStillCountsForNamesIdentifiersWordsAndIntent) {
    // The doubles tag "Zed" as a personal name and treat words as nouns, so the result does not
    // hang on a real language model.
    const FixedNameTagger names({{"Zed", NameType::personalName}});
    const FixedLexicalTagger classes({}, LexicalClass::noun);
    const QueryLanguage language{std::make_shared<FixedNameTagger>(names),
                                 std::make_shared<FixedLexicalTagger>(classes), nullptr};
    Frequencies frequencies{{{"resend", 1}}};
    const Query query =
        QueryBuilder::build(snapshot("", "", "to Zed 4521", "", "resend"), frequencies.lookup(), language);
    // The selection "to Zed 4521" has 11 characters, one too few for the dense text, which
    // therefore holds the visible text alone. The name and the number are still found in it.
    EXPECT_EQ(query.dense, "resend");
    EXPECT_EQ(query.entities, Words{"Zed"});
    EXPECT_EQ(query.identifiers, Words{"4521"});
    EXPECT_EQ(query.rareTerms, Words{"resend"});
    EXPECT_TRUE(QueryBuilder::build(snapshot("", "", "resend it", "", ""), {}, language).recallIntent);
}

TEST(QueryBuilderBuild, NamesOfTheFocusAreNoContextEntitiesOrRareTermsEvenPastTheCap) {
    std::vector<std::pair<std::string, NameType>> tagged;
    std::string selection = "see";
    // Makes the names "Namea" to "Namen", two more than the twelve entities a query keeps.
    for (int i = 0; i < 14; ++i) {
        const std::string name = "Name" + std::string(1, static_cast<char>('a' + i));
        tagged.emplace_back(name, NameType::personalName);
        selection += " " + name;
    }
    // This name is not in the selection, so it can only come from the visible text.
    tagged.emplace_back("Otterby", NameType::placeName);
    const QueryLanguage language{std::make_shared<FixedNameTagger>(tagged),
                                 std::make_shared<FixedLexicalTagger>(
                                     std::unordered_map<std::string, LexicalClass>{}, LexicalClass::noun),
                                 nullptr};
    Frequencies frequencies;
    // With a count of 1 these words would pass as rare, so only their being names can keep them
    // out of the rare terms.
    for (const auto& [name, type] : tagged) frequencies.counts[lowercased(name)] = 1;
    const Query query = QueryBuilder::build(snapshot("", "", selection, "", "by namem, Namen and Otterby"),
                                            frequencies.lookup(), language);
    // Stops the test on a wrong size, since back() on an empty list is undefined. The twelfth name
    // is the one that ends in "l".
    ASSERT_EQ(query.entities.size(), 12u);
    EXPECT_EQ(query.entities.back(), "Namel");
    EXPECT_EQ(query.contextEntities, Words{"Otterby"});
    // "namem" and "namen" are names beyond the twelfth; "otterby" is a context entity.
    EXPECT_TRUE(query.rareTerms.empty());
}

TEST(QueryBuilderBuild, SeeksRecallIntentInTheSelectionAndTheEndOfTheFocusedText) {
    // Placed after a word, this filler pushes the word out of the last 600 characters.
    const std::string later(600, 'x');
    struct Case {
        const char* name;
        std::string selection;
        std::string focused;
        bool intent;
    };
    // The second text has 6 + 590 + 7 = 603 characters, so "resend" lies within its last 600. In
    // the fourth row the focused text alone would give no intent, as the row before it shows, so
    // the selection must be searched separately.
    const Case cases[] = {
        {"in the selection", "where is that deck", "", true},
        {"in the last 600 characters of the focused text", "", "hello " + std::string(590, 'y') + " resend",
         true},
        {"earlier in a long focused text", "", "resend " + later, false},
        {"earlier in the focused text but in the selection", "resend", "resend " + later, true},
        {"none", "the deck", "looks good", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QueryBuilder::build(snapshot("", "", c.selection, c.focused, "")).recallIntent, c.intent)
            << c.name;
    }
}

TEST_F(StandardLanguageTest, ANameOfTheSelectionAndTheVisibleTextIsAnEntityOnly) {
    const Query query = QueryBuilder::build(
        snapshot("", "", "Ask Halvorsen about it", "", "Yesterday we met Halvorsen and Lindqvist."), {},
        language);
    // "Halvorsen" is in both texts but is listed once, on the side of the selection; only
    // "Lindqvist" is left for the context.
    EXPECT_EQ(query.entities, Words{"Halvorsen"});
    EXPECT_EQ(query.contextEntities, Words{"Lindqvist"});
}

TEST(QueryBuilderRecipientName, TakesTheNameBeforeAnAddress) {
    struct Case {
        const char* recipient;
        const char* name;
    };
    // White space and quotes around the name are stripped, and an address alone yields no name. A
    // result as short as "Al" is dropped, with or without an address after it. A phone number
    // passes unchanged, which fits the chat case above, where it is among the entities.
    const Case cases[] = {
        {"Ada Lovelace <ada@example.org>", "Ada Lovelace"},
        {"\"Ada Lovelace\" <ada@example.org>", "Ada Lovelace"},
        {" \t\" Ada \"\t<ada@example.org>", "Ada"},
        {"Al <al@example.org>", ""},
        {"<ada@example.org>", ""},
        {"ada@example.org", ""},
        {"Ada Lovelace", "Ada Lovelace"},
        {"+4915112345678", "+4915112345678"},
        {"Al", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QueryBuilder::recipientName(c.recipient), c.name) << c.recipient;
}

TEST(QueryBuilderAppWords, AreTheNameAndItsLongerWords) {
    EXPECT_TRUE(QueryBuilder::appWords("").empty());
    // The whole name is kept in lower case even when it is too short to count as one of the longer
    // words.
    EXPECT_EQ(QueryBuilder::appWords("Go"), QueryBuilder::WordSet{"go"});
    // The full name keeps its double space, while "on" and "PC" are too short to be added as words
    // of their own.
    EXPECT_EQ(QueryBuilder::appWords("Visual  Studio Code on PC"),
              (QueryBuilder::WordSet{"visual  studio code on pc", "visual", "studio", "code"}));
}

TEST(QueryBuilderFirstDistinct, KeepsTheFirstOfEachTextUpToTheLimit) {
    // The second "b" is skipped and does not use up the limit, so "c" still gets in as the third;
    // "d" comes too late.
    EXPECT_EQ(QueryBuilder::firstDistinct({"b", "a", "b", "c", "a", "d"}, 3), (Words{"b", "a", "c"}));
    // Texts are compared exactly: a difference in case, or between a composed and a decomposed
    // accent, makes them distinct.
    EXPECT_EQ(QueryBuilder::firstDistinct({"Ada", "ada", "e\u0301", "\u00e9"}, 8),
              (Words{"Ada", "ada", "e\u0301", "\u00e9"}));
    // A limit of zero gives an empty list.
    EXPECT_TRUE(QueryBuilder::firstDistinct({"a"}, 0).empty());
}

struct CleanCase {
    const char* name;
    std::string text;
    std::string cleaned;
};

TEST(QueryBuilderClean, RemovesQuotedHistoryAndSqueezesWhiteSpace) {
    // Two kinds of line are dropped in different ways. A quoted line or a "Sent from my" line goes
    // alone, so "two" after them survives, whereas a signature line, an original message line or
    // an "On ... wrote:" line takes the rest of the text with it. Only a bare line feed ends a
    // line: CRLF is one character, so the text that starts with "> quoted" and has CRLF line ends
    // counts as a single quoted line and vanishes whole.
    const CleanCase cases[] = {
        {"empty", "", ""},
        {"mail history", "Lunch at noon?\n> earlier words\nSent from my phone\nOn Monday, Ann wrote:\nmore",
         "Lunch at noon?"},
        {"quoted and sent lines only drop themselves", "one\n  > quoted\nSent from my tablet\ntwo",
         "one\ntwo"},
        {"signature line", "body\n--\nAnn", "body"},
        {"signature with trailing space", "body\n-- \nAnn", "body"},
        {"original message", "reply\n-----Original Message-----\nold", "reply"},
        {"on without wrote is kept", "On the way\nhome", "On the way\nhome"},
        {"tests are case-sensitive",
         "sent from my phone\non Monday Ann wrote:", "sent from my phone\non Monday Ann wrote:"},
        {"spaces and tabs squeezed", "a \t  b\t\tc", "a b c"},
        {"three line feeds become two", "a\n\n\n\n\nb\n\nc", "a\n\nb\n\nc"},
        {"ends trimmed of white space and line breaks", "\n\n  a b \n\n", "a b"},
        {"kept lines stay untrimmed inside", "a\n   b", "a\n b"},
        {"carriage return line ends are one line", "> quoted\r\nsecond\r\nthird", ""},
        {"carriage return runs are not squeezed", "a\r\n\r\n\r\n\r\nb", "a\r\n\r\n\r\n\r\nb"},
    };
    for (const CleanCase& c : cases) {
        EXPECT_EQ(QueryBuilder::clean(c.text), c.cleaned) << c.name;
    }
}

TEST(QueryBuilderCleanTitle, CutsAppAndBrowserSuffixes) {
    struct Case {
        std::string title;
        std::string app;
        std::string cleaned;
    };
    // A suffix is a hyphen, en dash or em dash with spaces around it, followed by the app's name
    // or a browser's name. Browser names are cut whatever the app is. Only one suffix goes: the
    // title that ends in both the app and a browser loses the browser and keeps " - Pages". A name
    // at the front is no suffix and stays.
    const Case cases[] = {
        {"Plan \u2014 Pages", "Pages", "Plan"},
        {"Plan - Pages", "Pages", "Plan"},
        {"Plan \u2013 Pages", "Pages", "Plan"},
        {"Docs - Google Chrome", "Anything", "Docs"},
        {"Docs \u2014 Mozilla Firefox", "Firefox", "Docs"},
        {"Docs - Mozilla Firefox", "", "Docs"},
        {"Plan \u2014 ", "", "Plan"},
        {"Plan - Pages - Google Chrome", "Pages", "Plan - Pages"},
        {"Pages - Plan", "Pages", "Pages - Plan"},
        {"\t Plan  ", "Pages", "Plan"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QueryBuilder::cleanTitle(c.title, c.app), c.cleaned) << c.title;
    }
}

TEST(QueryBuilderStopWords, HoldsTheEightySevenWords) {
    const auto& words = QueryBuilder::stopWords();
    // Pins the size of the list, so adding or removing a word means changing this number too.
    EXPECT_EQ(words.size(), 87u);
    for (const char* word : {"this", "congrats", "wednesday", "untitled", "new"})
        EXPECT_TRUE(words.contains(word));
    // "This" is missing although "this" is present: the set is case-sensitive, so a word must be
    // put in lower case before it is looked up.
    for (const char* word : {"may", "This", "password"}) EXPECT_FALSE(words.contains(word));
}

}  // namespace
}  // namespace nimbret
