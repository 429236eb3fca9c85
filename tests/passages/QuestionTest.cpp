/*
 * Pins how text becomes a Question, meaning a list of expected answer kinds plus the content words
 * to search for. The first test feeds single sentences to fromSentence; the next two feed whole
 * context snapshots to detect, which picks the texts to read and merges what it finds. Results are
 * compared whole, so the order of kinds and words counts too. The last test fixes the text form of
 * the kinds and the size of the stop word list.
 */
#include "NimbretCore/passages/Question.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbret {
namespace {

using Kind = Question::Kind;

// An empty question means the sentence must not be read as a question at all, which differs from a
// Question without kinds.
struct SentenceCase {
    std::string sentence;
    std::optional<Question> question;
};

TEST(QuestionSentence, ReadsKindsWordsAndTheQuestionTests) {
    // Either part can be enough: "What is the plan?" has a word but no kind and still counts,
    // while "What is it?" leaves neither and gives nullopt. In the router case "2024", "12" and
    // "ab" are dropped, "#router-" is trimmed to "router", and the inner hyphen of "wi-fi" stays.
    const SentenceCase cases[] = {
        {"What's the wifi password", Question{{Kind::number}, {"wifi", "password"}}},
        {"Re: Fwd: when is the dentist appointment?", Question{{Kind::date}, {"dentist", "appointment"}}},
        {"ok so where\u2019s the key?", Question{{Kind::address}, {"key"}}},
        {"How much was the deposit?", Question{{Kind::money}, {"deposit"}}},
        {"How are you?", std::nullopt},
        {"How's it going?", std::nullopt},
        {"What time is it?", Question{{Kind::date}, {"time"}}},
        {"What is it?", std::nullopt},
        {"What is the plan?", Question{{}, {"plan"}}},
        {"What is the code?", Question{{Kind::number}, {"code"}}},
        {"Can you send me your account number?", Question{{Kind::number}, {"account", "number"}}},
        {"Can you help?", std::nullopt},
        {"What's your e-mail address?", Question{{Kind::email}, {"e-mail", "address"}}},
        {"Where is the 2024 wi-fi #router- at 12 ab?",
         Question{{Kind::address, Kind::number}, {"wi-fi", "router"}}},
        {"Who has the phone?", Question{{Kind::phone}, {"phone"}}},
        {"I forgot the wifi password", Question{{Kind::number}, {"wifi", "password"}}},
        {"The meeting is at noon.", std::nullopt},
        {"", std::nullopt},
    };
    for (const SentenceCase& c : cases) {
        EXPECT_EQ(Question::fromSentence(c.sentence), c.question) << c.sentence;
    }
}

// All four parameters are strings, so swapped arguments still compile; the order is selection,
// focused text, title, visible text.
ContextSnapshot snapshot(std::string selection, std::string focused, std::string title, std::string visible) {
    ContextSnapshot s;
    s.appName = "Mail";
    s.selection = std::move(selection);
    s.focusedText = std::move(focused);
    s.windowTitle = std::move(title);
    s.visibleText = std::move(visible);
    return s;
}

TEST(QuestionDetect, ChoosesTheTextsInOrder) {
    struct Case {
        const char* name;
        ContextSnapshot context;
        std::optional<Question> question;
    };
    // Selection, focused text and title add up, as in the rent and party case, where kinds and
    // words follow that reading order. Visible text is the fallback when those hold no question:
    // of its five questions only the last two, price and phone, remain. Title and visible text
    // need a question mark, selection and focused text do not.
    const Case cases[] = {
        {"selection needs no question mark", snapshot("What's the wifi password", "", "", ""),
         Question{{Kind::number}, {"wifi", "password"}}},
        {"focused text needs no question mark", snapshot("", "where is the invoice", "", ""),
         Question{{Kind::address}, {"invoice"}}},
        {"title without question mark is ignored", snapshot("", "", "What's the wifi password - Mail", ""),
         std::nullopt},
        {"title with question mark is read", snapshot("", "", "What's the wifi password? - Mail", ""),
         Question{{Kind::number}, {"wifi", "password"}}},
        {"title and selection both count, visible text unread",
         snapshot("How much is the rent", "", "When is the party? \u2014 Mail", "Where is the phone?"),
         Question{{Kind::money, Kind::date}, {"rent", "party"}}},
        {"visible text keeps its last two questions",
         snapshot(
             "", "", "Inbox",
             "Where is the car?\nWhat is the code?\nWhen is lunch?\nWhat is the price?\nWho has the phone?"),
         Question{{Kind::money, Kind::phone}, {"price", "phone"}}},
        {"visible text needs question marks", snapshot("", "", "", "What is the code"), std::nullopt},
        {"quoted history is cleaned away", snapshot("", "Thanks!\n> What is the code?", "", ""),
         std::nullopt},
        {"repeated words merge", snapshot("What is the door code", "What is the door code?", "", ""),
         Question{{Kind::number}, {"door", "code"}}},
        {"nothing to read", snapshot("", "", "", ""), std::nullopt},
        {"no question", snapshot("Lunch at noon.", "See you there", "Plan", "All good."), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Question::detect(c.context), c.question) << c.name;
    }
}

TEST(QuestionDetect, ReadsOnlyTheLastThreeThousandCharactersOfTheVisibleText) {
    // The question takes 18 characters, so the text is 3018 long and its last 3000 are nothing but
    // x. With 2900 in the second half the total is 2918, and the question falls inside the window.
    ContextSnapshot s = snapshot("", "", "", "Where is the car? " + std::string(3000, 'x'));
    EXPECT_EQ(Question::detect(s), std::nullopt);
    s.visibleText = "Where is the car? " + std::string(2900, 'x');
    // The parentheses around the Question keep the macro from splitting its braces at the comma.
    EXPECT_EQ(Question::detect(s), (Question{{Kind::address}, {"car"}}));
}

TEST(QuestionKind, TravelsAsItsRawValue) {
    for (Kind kind : allQuestionKinds) EXPECT_EQ(questionKind(rawValue(kind)), kind);
    EXPECT_EQ(rawValue(Kind::email), "email");
    // Lookup is by exact spelling, so an unknown text gives an empty result rather than a nearby
    // kind.
    EXPECT_FALSE(questionKind("Phone"));
    EXPECT_EQ(Question::stopWords().size(), 61u);
}

}  // namespace
}  // namespace nimbret
