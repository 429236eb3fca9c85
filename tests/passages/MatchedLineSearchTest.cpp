/*
 * Checks how one line of a text is picked, marked up and encoded as the answer to a question. Most
 * cases go through the local `find`, which runs `matchedLine::find` with the standard patterns and
 * a detector double that reports texts given by the test, so scoring and layout can be compared
 * exactly. Expected results are whole `MatchedLine` values, built from plain and marked segments
 * plus the concealed flag. Other tests call `matchedLine::find` directly to watch the detector
 * factory, break one pattern at a time, or use the default detector. The last two cover the JSON
 * form, equality and hashing.
 */
#include "NimbretCore/passages/MatchedLineSearch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "NimbretCore/passages/Question.h"
#include "support/LanguageDoubles.h"

namespace nimbret {
namespace {

using Kind = Question::Kind;
using Segment = MatchedLine::Segment;
using Detected = std::vector<std::pair<std::string, DataKind>>;

// A factory of detectors that find the given texts, recording the kinds of each detector it makes.
struct Detectors {
    Detected data;
    // One entry per factory call, in call order. An empty vector therefore proves that no detector
    // was requested.
    std::vector<std::set<DataKind>> made;

    // The returned callable captures `this`, so this object must stay alive and in place for as
    // long as the factory may be called.
    matchedLine::DetectorFactory factory() {
        return [this](const std::set<DataKind>& kinds) {
            made.push_back(kinds);
            return std::make_unique<FixedDataDetector>(data);
        };
    }
};

// Every call builds its own `Detectors`, which outlives the search it is passed to. Nothing
// recorded or detected carries over from one case to the next, and the recorded kinds are lost on
// return; a test that needs them has to hold its own `Detectors`.
std::optional<MatchedLine> find(std::string_view text, const Question& question, Detected detected = {},
                                const std::vector<std::string>& terms = {}) {
    Detectors detectors{std::move(detected), {}};
    return matchedLine::find(text, question, terms, matchedLine::Patterns::standard(), detectors.factory());
}

// `plain` and `marked` differ only in the emphasis flag, so an expected line reads as the sequence
// of pieces a reader would see.
Segment plain(std::string text) {
    return {std::move(text), false};
}
Segment marked(std::string text) {
    return {std::move(text), true};
}
// A companion line is joined to the best line by a plain segment of its own holding just the line
// feed, not by a line feed inside a neighbouring segment.
const Segment lineFeed = plain("\n");

// Cases are written as brace lists, so the order of these fields matters. An empty `line` means
// that the search must find nothing.
struct Case {
    const char* name;
    std::string text;
    Question question;
    Detected detected;
    std::optional<MatchedLine> line;
};

// A mismatch does not stop the loop, so one run reports every failing case, each by its name.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(find(c.text, c.question, c.detected), c.line) << c.name;
}

TEST(MatchedLineFind, EmphasisesTheAnswerOfEachKind) {
    // Dates, phone numbers and addresses come from the detector double, whereas the email, money
    // and number cases pass no detected data and rest on the patterns. In the number case "seat
    // 12" stays plain because two characters are too few, while "K7Q-2291" is taken whole, with
    // its hyphen. In the last case the detector does find the text, but as a date, which does not
    // answer a phone question.
    expectCases({
        {"date",
         "Bring the insurance card\nDentist appointment on March 3 at 10am",
         {{Kind::date}, {"dentist", "appointment"}},
         {{"March 3 at 10am", DataKind::date}},
         MatchedLine{{plain("Dentist appointment on "), marked("March 3 at 10am")}, false}},
        {"phone",
         "Dr. Lee is in on Mondays\nCall the front desk at 415-555-2671 to move it",
         {{Kind::phone}, {"desk"}},
         {{"415-555-2671", DataKind::phoneNumber}},
         MatchedLine{{plain("Call the front desk at "), marked("415-555-2671"), plain(" to move it")},
                     false}},
        {"address",
         "The office moved last spring to 221 Baker Street, Springfield",
         {{Kind::address}, {"office"}},
         {{"221 Baker Street, Springfield", DataKind::address}},
         MatchedLine{{plain("The office moved last spring to "), marked("221 Baker Street, Springfield")},
                     false}},
        {"email",
         "Write to ann.lee+desk@example.org for access",
         {{Kind::email}, {}},
         {},
         MatchedLine{{plain("Write to "), marked("ann.lee+desk@example.org"), plain(" for access")}, false}},
        {"money in both forms",
         "The deposit was $1,250.00 and the fee 40 USD",
         {{Kind::money}, {"deposit"}},
         {},
         MatchedLine{
             {plain("The deposit was "), marked("$1,250.00"), plain(" and the fee "), marked("40 USD")},
             false}},
        {"a number of at least three characters, on a line sharing a word",
         "Flight AB 12 leaves at noon\nYour booking reference is K7Q-2291 and seat 12",
         {{Kind::number}, {"booking", "reference"}},
         {},
         MatchedLine{{plain("Your booking reference is "), marked("K7Q-2291"), plain(" and seat 12")},
                     false}},
        {"the data kinds take only the detector's matches of their own type",
         "Call the front desk at 415-555-2671",
         {{Kind::phone}, {}},
         {{"415-555-2671", DataKind::date}},
         std::nullopt},
    });
}

TEST(MatchedLineFind, FindsNothingWhenNoLineQualifies) {
    // A number alone does not qualify a line: both "Parcel 88412 arrived" and "Gate: 4821" contain
    // one, but neither shares "door" or "code". The empty question finds nothing even in a line
    // with a label and a number.
    const Question code{{Kind::number}, {"door", "code"}};
    expectCases({
        {"no text", "", code, {}, std::nullopt},
        {"only blank lines and marks", "\n  \n- \n**\n``", code, {}, std::nullopt},
        {"a question without kinds or words", "Door code: 4821", Question{}, {}, std::nullopt},
        {"a long number without a shared word or label", "Parcel 88412 arrived", code, {}, std::nullopt},
        {"a label that names no word of the question", "Gate: 4821", code, {}, std::nullopt},
    });
}

TEST(MatchedLineFind, WeighsKindsLabelsSharedWordsAndTerms) {
    // The number line has 1.5 for its number, 2 for the shared words "gate" and "code" and 0.5 per term
    // found; the label line 3.1 for naming the question's word of index 1 and 1 for sharing "code".
    const std::string text = "Code 4821 for the side gate and the shed\nCode: ask the office";
    // The order of the words matters: "code" has index 1, which gives the label line its 3.1.
    const Question question{{Kind::number}, {"gate", "code"}};
    const MatchedLine numberLine{{plain("Code "), marked("4821"), plain(" for the side gate and the shed")},
                                 false};
    const MatchedLine labelLine{{plain("Code: "), marked("ask the office")}, false};
    struct TermCase {
        std::vector<std::string> terms;
        MatchedLine line;
    };
    // Without terms the number line trails by 0.6, so one term at 0.5 is not enough and two at 1.0
    // are. The scores beside the cases follow from this. "sh" and "ed" both occur inside "shed"
    // and would tip the result if they counted, whereas the three letters of "and" are enough to
    // count.
    const TermCase cases[] = {
        {{}, labelLine},                        // 3.5 against 4.1
        {{"shed"}, labelLine},                  // 4.0
        {{"shed", "side"}, numberLine},         // 4.5
        {{"SHED", "sh", "ed"}, labelLine},      // terms are lowercased and short ones dropped: 4.0
        {{"shed", "shed"}, numberLine},         // each entry counts: 4.5
        {{"office", "ask"}, labelLine},         // the label line's own terms: 5.1
        {{"the side gate"}, labelLine},         // a term is found as a substring: 4.0
        {{"the side gate", "and"}, numberLine}  // 4.5
    };
    for (const TermCase& c : cases) {
        EXPECT_EQ(find(text, question, {}, c.terms), c.line) << ::testing::PrintToString(c.terms);
    }

    // Both lines get 1.5 for the number and 2 for the shared words, so only their position
    // separates them.
    EXPECT_EQ(find("Code 1111 for the gate\nCode 2222 for the gate", question),
              (MatchedLine{{plain("Code "), marked("1111"), plain(" for the gate")}, false}))
        << "between equal scores the earlier line is shown";
}

// The question has no kinds and the value is always "see the office", so whether a line is found
// depends on the label alone.
TEST(MatchedLineFind, MatchesLabelWordsByTheirStems) {
    struct StemCase {
        std::string word;
        std::string label;
        bool matches;
    };
    // Endings are compared on both sides: "routed" meets "Routing", and the hyphen in "Wi-Fi" is
    // ignored. Short words keep their "s", so "keys" misses "Key" and "pin" misses "PINs", though
    // "pins" equals "PINs" once case is ignored. "coding" does not reach "Code". One matching word
    // in a longer label is enough, as with "gate" in "Gate code".
    const StemCase cases[] = {
        {"codes", "Code", true},   {"wifi", "Wi-Fi", true},  {"routed", "Routing", true},
        {"pin", "PINs", false},    {"passes", "Pass", true}, {"gate", "Gate code", true},
        {"code", "Gate", false},   {"keys", "Key", false},   {"pins", "PINs", true},
        {"coding", "Code", false},
    };
    for (const StemCase& c : cases) {
        const std::optional<MatchedLine> found = find(c.label + ": see the office", Question{{}, {c.word}});
        EXPECT_EQ(found.has_value(), c.matches) << c.word << " / " << c.label;
    }
}

TEST(MatchedLineFind, JoinsAShortLabelLineWithTheValueBelowIt) {
    // This question asks for a number and `arrival` has no kinds. With `arrival`, a label line
    // that is not joined has no value of its own, so the result is empty.
    const Question wifi{{Kind::number}, {"wifi", "password"}};
    const Question arrival{{}, {"arrival"}};
    // The joined result has a single space where the line break was. The limit of 32 characters
    // includes the colon: "Arrival at the old harbour pier:" is exactly 32 long, and the added "s"
    // makes it 33. The colon in "10:30 at gate 4" is enough to keep that line from being taken as
    // a value.
    expectCases({
        {"the value's numbers are emphasised",
         "Wi-Fi password:\nhunter22 or guest",
         wifi,
         {},
         MatchedLine{{plain("Wi-Fi password: "), marked("hunter22"), plain(" or guest")}, true}},
        {"without a number the whole value is emphasised",
         "House notes\nWi-Fi password:\ncorrect horse battery",
         wifi,
         {},
         MatchedLine{{plain("Wi-Fi password: "), marked("correct horse battery")}, true}},
        {"a value line with a colon stays apart", "Arrival:\n10:30 at gate 4", arrival, {}, std::nullopt},
        {"a label line of 32 characters is joined",
         "Arrival at the old harbour pier:\nsix",
         arrival,
         {},
         MatchedLine{{plain("Arrival at the old harbour pier: "), marked("six")}, false}},
        {"a label line of 33 characters is not",
         "Arrival at the old harbour piers:\nsix",
         arrival,
         {},
         std::nullopt},
    });
}

TEST(MatchedLineFind, ShowsTheTextWithoutMarkdownMarks) {
    const Question code{{Kind::number}, {"door", "code"}};
    // Shared by the cases whose marks vanish completely. It is concealed because "Door code" then
    // leads the line.
    const MatchedLine doorCode{{plain("Door code: "), marked("4821")}, true};
    // Runs of tabs, spaces and no-break spaces shrink to one space, and those at the ends
    // disappear. List numbers of one or two digits are removed, in other scripts too, but "123."
    // stays as text, and the label after it still counts as leading. In "-Door code: 4821" the
    // dash stays in front of the label, so the number is still emphasised but the line is not
    // concealed.
    expectCases({
        {"bullet and bold", "  - **Door code:**   `4821`", code, {}, doorCode},
        {"star", "* Door code: 4821", code, {}, doorCode},
        {"dot bullet", "\u2022 Door code: 4821", code, {}, doorCode},
        {"plus", "+\tDoor code: 4821", code, {}, doorCode},
        {"heading", "### Door code: 4821", code, {}, doorCode},
        {"numbered", "1. Door code: 4821", code, {}, doorCode},
        {"numbered with a parenthesis", "12) Door code: 4821", code, {}, doorCode},
        {"underscores", "Door __code__: 4821", code, {}, doorCode},
        {"tabs and no-break spaces", "Door\tcode:\u00A0 \u00A04821\t", code, {}, doorCode},
        {"a list number in another script", "\u0661. Door code: 4821", code, {}, doorCode},
        {"digits of another script",
         "Door code: \u0664\u0668\u0662\u0661",
         code,
         {},
         MatchedLine{{plain("Door code: "), marked("\u0664\u0668\u0662\u0661")}, true}},
        {"three digits are no list number",
         "123. Door code: 4821",
         code,
         {},
         MatchedLine{{plain("123. Door code: "), marked("4821")}, true}},
        {"a marker needs white space after it",
         "-Door code: 4821",
         code,
         {},
         MatchedLine{{plain("-Door code: "), marked("4821")}, false}},
    });
}

TEST(MatchedLineFind, ScoresALongLineSentenceBySentence) {
    const std::string first =
        "We met in the lobby and talked about the renovation for a long while, going over the plans for the "
        "kitchen and the garden in great detail until late in the evening.";
    const std::string text = first + " The door code is 4821 for next week. Bring the forms along.";
    // Guards the premise: if the sample text is shortened to 200 bytes or fewer, the test stops
    // here before the sentence result is judged.
    ASSERT_GT(text.size(), 200u);
    const Question code{{Kind::number}, {"door", "code"}};
    // Just the sentence with the number and both question words is shown, with its full stop; the
    // sentences around it are left out.
    EXPECT_EQ(find(text, code),
              (MatchedLine{{plain("The door code is "), marked("4821"), plain(" for next week.")}, false}));
}

TEST(MatchedLineFind, ShowsOneCompanionLine) {
    const Question network{{}, {"wifi", "network"}};
    const MatchedLine homeNet{{plain("Network: "), marked("HomeNet")}, false};
    // The arguments follow the order of the text, not of importance, so the best line may be
    // either one. `concealed` applies to the whole result: a concealed companion hides the best
    // line with it.
    auto withCompanion = [&](std::vector<Segment> before, std::vector<Segment> after, bool concealed) {
        MatchedLine line;
        line.segments = before;
        line.segments.push_back(lineFeed);
        line.segments.insert(line.segments.end(), after.begin(), after.end());
        line.concealed = concealed;
        return line;
    };
    expectCases({
        {"a password below its network, of the same family",
         "Network: HomeNet\nPassword: correct horse battery",
         network,
         {},
         withCompanion(homeNet.segments, {plain("Password: correct horse battery")}, true)},
        {"a direct companion comes before one of the family",
         "SSID: Upstairs\nNetwork: HomeNet\nWifi key: 0000",
         network,
         {},
         withCompanion(homeNet.segments, {plain("Wifi key: "), marked("0000")}, true)},
        {"between two of the family, the line before",
         "Pass: upstairs\nNetwork: HomeNet\nPassword: downstairs",
         network,
         {},
         withCompanion({plain("Pass: upstairs")}, homeNet.segments, true)},
        {"a label of another family is no companion",
         "Network: HomeNet\nRouting: 021000021",
         network,
         {},
         homeNet},
        {"a neighbour without a leading label is no companion",
         "Network: HomeNet\nthe wifi is slow",
         network,
         {},
         homeNet},
        {"a neighbour longer than 60 characters is not shown",
         "Network: HomeNet\nPassword: correct horse battery staple and a few more words here",
         network,
         {},
         homeNet},
        {"a best line longer than 60 characters shows no neighbour",
         "Network: HomeNet on the second floor, next to the printer by the window\nPassword: x",
         network,
         {},
         MatchedLine{
             {plain("Network: "), marked("HomeNet on the second floor, next to the printer by the window")},
             false}},
    });
}

TEST(MatchedLineFind, ConcealsLinesLabelledAsSecrets) {
    struct ConcealCase {
        std::string label;
        bool concealed;
    };
    // Secret words must stand as words of their own: "Passport", "Postcode" and "Spinner" contain
    // "pass", "code" and "pin" but are not concealed.
    const ConcealCase cases[] = {
        {"Password", true},   {"Passcode", true},  {"Pass phrase", true}, {"Passphrase", true},
        {"PIN", true},        {"Secret", true},    {"Combination", true}, {"Garage door code", true},
        {"Alarm code", true}, {"Wi-Fi key", true}, {"Gate", false},       {"Passport", false},
        {"Postcode", false},  {"Spinner", false},  {"Door", false},
    };
    // The email address makes each line qualify whatever its label says, so the flag is the one
    // thing that varies.
    for (const ConcealCase& c : cases) {
        const std::optional<MatchedLine> found =
            find(c.label + ": ann@example.org", Question{{Kind::email}, {}});
        ASSERT_TRUE(found) << c.label;
        EXPECT_EQ(found->concealed, c.concealed) << c.label;
    }
    // Only a leading label counts.
    const std::optional<MatchedLine> inline_ =
        find("(upstairs) Door code: 4821", Question{{}, {"door", "code"}});
    ASSERT_TRUE(inline_);
    // The text in parentheses keeps the label from leading the line. The label still selects and
    // emphasises its value, but does not conceal it.
    EXPECT_EQ(inline_->segments, (std::vector<Segment>{plain("(upstairs) Door code: "), marked("4821")}));
    EXPECT_FALSE(inline_->concealed);
}

// A line of `length` characters: runs of "x" with a space after every seventh.
std::string filler(std::size_t length) {
    // The condition `i + 1 < length` keeps the last character an "x": `filler(8)` has no space at
    // all. A trailing space would meet the one added by `line`, and since runs of spaces are shown
    // as one, the length would no longer be as requested.
    std::string text(length, 'x');
    for (std::size_t i = 7; i + 1 < length; i += 8) text[i] = ' ';
    return text;
}

TEST(MatchedLineFind, ShowsAWindowOfALongLine) {
    const std::string phone = "415-555-2671";
    const Question question{{Kind::phone}, {}};
    const Detected detected{{phone, DataKind::phoneNumber}};
    // The phone number starts at offset `before`, and the whole line has `total` characters.
    // `before` must be at least 1 and `total` at least `before` + 13, otherwise the unsigned
    // subtractions wrap around.
    auto line = [&](std::size_t before, std::size_t total) {
        return filler(before - 1) + " " + phone + " " + filler(total - before - phone.size() - 1);
    };

    const std::string late = line(200, 300);
    ASSERT_EQ(late.size(), 300u);
    // The window holds 140 characters and starts 40 before the emphasis: 200 - 40 = 160, and 160 +
    // 140 = 300 is the end of the line. So there is an ellipsis in front and none behind, and it
    // comes on top of the 140.
    EXPECT_EQ(find(late, question, detected),
              (MatchedLine{{plain("\u2026" + late.substr(160, 40)), marked(phone), plain(late.substr(212))},
                           false}));

    const std::string early = line(10, 300);
    // With just 10 characters before the number the window starts at 0 and ends at 140: 10 + 12 +
    // 118. The cut is now at the back, and so is the ellipsis.
    EXPECT_EQ(find(early, question, detected), (MatchedLine{{plain(early.substr(0, 10)), marked(phone),
                                                             plain(early.substr(22, 118)), plain("\u2026")},
                                                            false}));

    const std::string exact = line(10, 140);
    EXPECT_EQ(find(exact, question, detected),
              (MatchedLine{{plain(exact.substr(0, 10)), marked(phone), plain(exact.substr(22))}, false}));

    // Characters are counted as the reader sees them: "é" written as two scalars is one.
    const std::string accented = "caf\u0065\u0301 " + line(10, 140).substr(5);
    // The new beginning takes the place of five characters and is seen as five, but has six
    // scalars. The line thus has 140 visible characters and 141 scalars, and counting scalars
    // would cut it.
    const std::optional<MatchedLine> found = find(accented, question, detected);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text(), accented) << "140 characters are shown whole";

    const std::string atEnd = filler(288) + phone;
    // Starting 40 characters before the number would give 248 and show only 52 characters. The
    // window is moved back to 300 - 140 = 160 instead, so it stays full: 128 characters and the 12
    // of the number.
    EXPECT_EQ(find(atEnd, question, detected),
              (MatchedLine{{plain("\u2026" + atEnd.substr(160, 128)), marked(phone)}, false}));
}

TEST(MatchedLineFind, MergesOverlappingAndTouchingEmphasis) {
    // Two matches of different kinds must become one marked segment, both when one ends where the
    // next begins ("ab12" and "34cd") and when they share characters, as the amount and the
    // address do at "25".
    expectCases({
        {"touching",
         "code ab1234cd here",
         {{Kind::date, Kind::phone}, {}},
         {{"ab12", DataKind::date}, {"34cd", DataKind::phoneNumber}},
         MatchedLine{{plain("code "), marked("ab1234cd"), plain(" here")}, false}},
        {"overlapping",
         "Fee $25ann@example.org today",
         {{Kind::money, Kind::email}, {}},
         {},
         MatchedLine{{plain("Fee "), marked("$25ann@example.org"), plain(" today")}, false}},
    });
}

TEST(MatchedLineFind, MakesTheDetectorOnlyForTheKindsThatNeedIt) {
    const std::string text = "Lunch on March 3\nann@example.org\n415-555-2671\n221 Baker Street";
    const Detected detected{{"March 3", DataKind::date}, {"415-555-2671", DataKind::phoneNumber}};
    using Made = std::vector<std::set<DataKind>>;
    struct DetectorCase {
        std::set<Kind> kinds;
        Made made;
    };
    // Email, money and number need no detector, so the first case expects no call. In the others a
    // single call carries all the detector's kinds together, and the pattern kinds asked for
    // beside them are left out.
    const DetectorCase cases[] = {
        {{Kind::email, Kind::money, Kind::number}, {}},
        {{Kind::date, Kind::email}, {{DataKind::date}}},
        {{Kind::phone}, {{DataKind::phoneNumber}}},
        {{Kind::address, Kind::number}, {{DataKind::address}}},
        {{Kind::date, Kind::phone, Kind::address},
         {{DataKind::date, DataKind::phoneNumber, DataKind::address}}},
    };
    for (const DetectorCase& c : cases) {
        Detectors detectors{detected, {}};
        // The result is ignored here; the kinds recorded in `detectors` are what is checked.
        matchedLine::find(text, Question{c.kinds, {}}, {}, matchedLine::Patterns::standard(),
                          detectors.factory());
        EXPECT_EQ(detectors.made, c.made);
    }

    // A detector that cannot be made leaves the kinds that need it without answers.
    const matchedLine::DetectorFactory none = [](const std::set<DataKind>&) { return nullptr; };
    const Question lunch{{Kind::date, Kind::email}, {}};
    // The search goes on without a detector: the date in the first line is missed, but the email
    // pattern still answers from the second.
    EXPECT_EQ(matchedLine::find(text, lunch, {}, matchedLine::Patterns::standard(), none),
              (MatchedLine{{marked("ann@example.org")}, false}));
    // The same question on a text whose sole answer is a date, so nothing remains to be found.
    EXPECT_EQ(matchedLine::find("Lunch on March 3", lunch, {}, matchedLine::Patterns::standard(), none),
              std::nullopt);
}

TEST(MatchedLineFind, APatternThatDoesNotCompileFindsNothing) {
    struct BrokenCase {
        const char* name;
        // A pointer to member lets each case name the one pattern to be replaced, while the others
        // stay intact.
        Regex matchedLine::Patterns::*pattern;
        std::string text;
        Question question;
        std::optional<MatchedLine> intact;
        std::optional<MatchedLine> broken;
    };
    const Question code{{Kind::number}, {"door", "code"}};
    // Broken answer and label patterns leave these lines without a result; the inline label
    // pattern does not step in for a leading label. The last two cases still find their line:
    // without concealment just the flag changes, and without the list marker the "- " stays in the
    // text, which also keeps the label from leading and so from concealing.
    const BrokenCase cases[] = {
        {"number", &matchedLine::Patterns::number, "Code 4821 for the door", code,
         MatchedLine{{plain("Code "), marked("4821"), plain(" for the door")}, false}, std::nullopt},
        {"email",
         &matchedLine::Patterns::email,
         "ann@example.org",
         {{Kind::email}, {}},
         MatchedLine{{marked("ann@example.org")}, false},
         std::nullopt},
        {"money",
         &matchedLine::Patterns::money,
         "$40",
         {{Kind::money}, {}},
         MatchedLine{{marked("$40")}, false},
         std::nullopt},
        {"leading label", &matchedLine::Patterns::leadingLabel, "Door code: see Ann", code,
         MatchedLine{{plain("Door code: "), marked("see Ann")}, true}, std::nullopt},
        {"inline label", &matchedLine::Patterns::inlineLabel, "(upstairs) Door code: see Ann", code,
         MatchedLine{{plain("(upstairs) Door code: "), marked("see Ann")}, false}, std::nullopt},
        {"concealment", &matchedLine::Patterns::concealment, "Door code: 4821", code,
         MatchedLine{{plain("Door code: "), marked("4821")}, true},
         MatchedLine{{plain("Door code: "), marked("4821")}, false}},
        {"list marker", &matchedLine::Patterns::listMarker, "- Door code: 4821", code,
         MatchedLine{{plain("Door code: "), marked("4821")}, true},
         MatchedLine{{plain("- Door code: "), marked("4821")}, false}},
    };
    for (const BrokenCase& c : cases) {
        // Fetched anew for each case, so a pattern broken in one round is whole again in the next.
        matchedLine::Patterns patterns = matchedLine::Patterns::standard();
        // Run first with intact patterns, to show that the different result below is caused by the
        // replaced pattern.
        EXPECT_EQ(find(c.text, c.question), c.intact) << c.name;
        patterns.*c.pattern = Regex("(unclosed");
        // Confirms that the unclosed group really is rejected; otherwise the case would test a
        // valid pattern that happens not to match.
        ASSERT_FALSE((patterns.*c.pattern).isValid());
        Detectors detectors;
        EXPECT_EQ(matchedLine::find(c.text, c.question, {}, patterns, detectors.factory()), c.broken)
            << c.name;
    }
}

TEST(MatchedLineFind, UsesThePlatformDetectorByDefault) {
    const Question phone{{Kind::phone}, {"desk"}};
    // Patterns and factory are left to their defaults here, unlike in the other tests, so the
    // number must be recognised by the real detector.
    EXPECT_EQ(matchedLine::find("Opening hours 9 to 5\nFront desk: (650) 253-0000", phone, {}),
              (MatchedLine{{plain("Front desk: "), marked("(650) 253-0000")}, false}));
    const Question date{{Kind::date}, {"dentist"}};
    const std::optional<MatchedLine> found =
        matchedLine::find("Dentist on March 3, 2025 at 10:30 am", date, {"dentist"});
    ASSERT_TRUE(found);
    // Must hold before `segments[1]` is read. Two segments with the second emphasised also mean
    // that the date runs to the end of the line, as text left over would form a third.
    ASSERT_EQ(found->segments.size(), 2u);
    EXPECT_TRUE(found->segments[1].emphasized);
    EXPECT_EQ(found->segments[1].text.substr(0, 8), "March 3,");
}

TEST(MatchedLineJson, EncodesSegmentsAndConcealedInOrder) {
    const MatchedLine line{{plain("Call "), marked("415-555-2671")}, false};
    const std::string text = json::encodeText(line);
    // Compared as exact text, which fixes the order of the keys and the absence of white space,
    // not just the content.
    EXPECT_EQ(
        text,
        R"({"segments":[{"text":"Call ","emphasized":false},{"text":"415-555-2671","emphasized":true}],)"
        R"("concealed":false})");
    EXPECT_EQ(json::decodeText<MatchedLine>(text), line);
    EXPECT_EQ(line.text(), "Call 415-555-2671");

    // No key has a default: leaving out `segments`, `concealed`, `text` or `emphasized` is an
    // error, and so is an object where the array of segments belongs.
    for (const char* missing :
         {R"({"segments":[]})", R"({"concealed":true})", R"({"segments":[{"text":"a"}],"concealed":true})",
          R"({"segments":[{"emphasized":true}],"concealed":true})", R"({"segments":{},"concealed":true})"}) {
        EXPECT_THROW(json::decodeText<MatchedLine>(missing), json::DecodingError) << missing;
    }
}

TEST(MatchedLineJson, EqualLinesHashAlike) {
    const std::hash<MatchedLine> hash;
    const MatchedLine line{{plain("Pin: "), marked("0000")}, true};
    // Filled field by field rather than by a brace list, so that equality and hash are seen to
    // depend on the content alone.
    MatchedLine same;
    same.segments = {Segment{"Pin: ", false}, Segment{"0000", true}};
    same.concealed = true;
    EXPECT_EQ(line, same);
    EXPECT_EQ(hash(line), hash(same));

    MatchedLine open = line;
    open.concealed = false;
    // Reads the same as `line` but as one plain segment: lines are compared by their segments, not
    // by their joined text.
    MatchedLine regrouped{{plain("Pin: 0000")}, true};
    EXPECT_NE(line, open);
    EXPECT_NE(line, regrouped);
    // Unequal values may share a hash in general. These two checks ask for more, namely that the
    // concealed flag and the division into segments both affect it.
    EXPECT_NE(hash(line), hash(open));
    EXPECT_NE(hash(line), hash(regrouped));
}

}  // namespace
}  // namespace nimbret
