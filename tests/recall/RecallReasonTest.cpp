/*
 * Builds the two short texts shown with a suggestion and compares them word for word: the reason,
 * and the snippet cut from the unit's text. A reason joins why the item came up, its month and,
 * for a paged unit, the page, with middle dots between them. It depends on its arguments and on
 * the time zone and locale of the process, which the fixture therefore fixes before each test. A
 * snippet is at most 160 characters of the text with its white space collapsed, placed around a
 * term if one is found, with an ellipsis at each end where text was left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "EnglishInUTC.h"
#include "NimbretCore/recall/RecallStages.h"
#include "platform/text/Characters.h"
#include "store/StoreTestSupport.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace nimbret {
namespace {

const Date march2025 = Date::fromUnixSeconds(1741996800);  // 2025-03-15 00:00 UTC
const Date june2025 = Date::fromUnixSeconds(1748822400);   // 2025-06-02 00:00 UTC

class RecallReasonTest : public ::testing::Test {
  protected:
    // The expected texts need English month names and UTC, both of which are settings of the whole
    // process.
    testsupport::EnglishInUTC english;

    static Item item(std::string title, std::optional<Date> lastUsed = std::nullopt) {
        // The path is put together first, because the title is moved from on the next line.
        Item out = testsupport::fileItem("/docs/" + title);
        out.title = std::move(title);
        out.modified = march2025;
        out.lastUsed = lastUsed;
        return out;
    }
    static Unit unit(std::string text, UnitKind kind = UnitKind::text, Locator locator = Locator::chunk(0)) {
        return Unit{1, 1, kind, locator, std::move(text)};
    }
};

// A matched entity is named first, then a rare term that occurs; without either the wording is
// general and depends on whether the unit is an image. The month is that of the last opening if
// this came after the last change, otherwise that of the change.
TEST_F(RecallReasonTest, SaysWhyWhenAndOnWhichPage) {
    // The matched entity arrives in lower case, and the reason looks it up in these lists to write
    // it as the query does. One that no list holds is written as it arrived.
    Query query;
    query.entities = {"Kestrel"};
    query.contextEntities = {"Ada LOVELACE"};
    query.identifiers = {"INV-2041"};
    query.rareTerms = {"gasket", "flange"};
    struct Case {
        const char* name;
        Item item;
        Unit unit;
        std::optional<std::string> entity;
        std::string reason;
    };
    // Rare terms are tried in the query's order: "gasket" wins although "FLANGE" comes first in
    // the text. Text and title are searched as one string with nothing between them, so "the ga"
    // and "sket list" contain "gasket". Being opened at the very time of the change does not count
    // as later, and 40 days before it is in February, so both show March.
    const Case cases[] = {
        {"an entity as the query writes it", item("plan.pdf"), unit("about kestrel"), "kestrel",
         "Mentions Kestrel \u00b7 from March 2025"},
        {"a context entity", item("plan.pdf"), unit("ada lovelace"), "ada lovelace",
         "Mentions Ada LOVELACE \u00b7 from March 2025"},
        {"an identifier", item("plan.pdf"), unit("inv-2041"), "inv-2041",
         "Mentions INV-2041 \u00b7 from March 2025"},
        {"an entity no list holds", item("plan.pdf"), unit("zed"), "zed",
         "Mentions zed \u00b7 from March 2025"},
        {"an entity wins over a rare term", item("plan.pdf"), unit("gasket kestrel"), "kestrel",
         "Mentions Kestrel \u00b7 from March 2025"},
        {"the first rare term that occurs, in text lowered", item("plan.pdf"),
         unit("The FLANGE and the Gasket"), std::nullopt,
         "Also about \u201cgasket\u201d \u00b7 from March 2025"},
        {"a rare term in the title", item("flange notes"), unit("nothing here"), std::nullopt,
         "Also about \u201cflange\u201d \u00b7 from March 2025"},
        {"a rare term across the seam of text and title", item("sket list"), unit("the ga"), std::nullopt,
         "Also about \u201cgasket\u201d \u00b7 from March 2025"},
        {"the title is not lowered", item("Gasket list"), unit("nothing"), std::nullopt,
         "Related \u00b7 from March 2025"},
        {"no term occurs", item("plan.pdf"), unit("nothing"), std::nullopt, "Related \u00b7 from March 2025"},
        {"an image", item("view.jpg"), unit("", UnitKind::image, Locator::whole()), std::nullopt,
         "Looks related \u00b7 from March 2025"},
        {"opened after its last change", item("plan.pdf", june2025), unit("nothing"), std::nullopt,
         "Related \u00b7 last opened June 2025"},
        {"opened when changed", item("plan.pdf", march2025), unit("nothing"), std::nullopt,
         "Related \u00b7 from March 2025"},
        {"opened before its last change", item("plan.pdf", march2025 - 86400 * 40), unit("nothing"),
         std::nullopt, "Related \u00b7 from March 2025"},
        {"a page", item("plan.pdf"), unit("nothing", UnitKind::text, Locator::page(3)), std::nullopt,
         "Related \u00b7 from March 2025 \u00b7 page 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Recall::Stages::reason(c.item, c.unit, c.entity, query), c.reason) << c.name;

    Query none;
    // The same text as a rare term elsewhere, but an empty query has no terms to find in it.
    EXPECT_EQ(Recall::Stages::reason(item("plan.pdf"), unit("gasket"), std::nullopt, none),
              "Related \u00b7 from March 2025");
}

TEST_F(RecallReasonTest, TheMonthFollowsTheProcessTimeZoneAndLocale) {
    // Half an hour before midnight UTC is already 00:30 on 1 January in Berlin, so month and year
    // both depend on the zone.
    const Item lateOnNewYearsEve = [] {
        Item out = item("plan.pdf");
        out.modified = Date::fromUnixSeconds(1735687800);  // 2024-12-31 23:30 UTC
        return out;
    }();
    EXPECT_EQ(Recall::Stages::reason(lateOnNewYearsEve, unit(""), std::nullopt, Query{}),
              "Related \u00b7 from December 2024");
    // ICU takes ownership of the zone passed here.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    EXPECT_EQ(Recall::Stages::reason(lateOnNewYearsEve, unit(""), std::nullopt, Query{}),
              "Related \u00b7 from January 2025");
    UErrorCode status = U_ZERO_ERROR;
    // The locale changes the name of the month; the words around it stay English.
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(Recall::Stages::reason(lateOnNewYearsEve, unit(""), std::nullopt, Query{}),
              "Related \u00b7 from Januar 2025");
}

// The window starts 60 characters before the term, or at the start of the text if the term comes
// earlier or is not found.
TEST(RecallSnippet, CutsAWindowAroundTheTerm) {
    const std::string words = [] {
        std::string out;
        for (int i = 0; i < 40; ++i) out += "w" + std::to_string(i % 10) + "xx ";  // 5 characters each
        return out;
    }();                                                      // 200 characters
    // The term at character 200 makes the window run from 140 to 300 of 408 characters, so both
    // ends get an ellipsis.
    const std::string longText = words + "Kestrel " + words;  // "Kestrel" at character 200
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> term;
        std::string snippet;
    };
    // White space collapses before the length is judged: 100 + 60 + 59 characters shrink to 100 +
    // 1 + 59 = 160 and stay whole. Near the end the window is not moved back to fill up: of 207
    // characters, the 67 from 140 on remain, with no ellipsis after them.
    const Case cases[] = {
        {"160 characters stay whole", std::string(160, 'a'), "zzz", std::string(160, 'a')},
        {"161 characters are cut", std::string(161, 'a'), std::nullopt, std::string(160, 'a') + "\u2026"},
        {"white space collapses first, nothing trimmed", "  a\t\tb\n\n\nc \r\n ", std::nullopt, " a b c "},
        {"collapsed to fit", std::string(100, 'a') + std::string(60, '\n') + std::string(59, 'b'), "b",
         std::string(100, 'a') + " " + std::string(59, 'b')},
        {"no term: the start", longText, std::nullopt, longText.substr(0, 160) + "\u2026"},
        {"an absent term: the start", longText, "falcon", longText.substr(0, 160) + "\u2026"},
        {"an empty term: the start", longText, "", longText.substr(0, 160) + "\u2026"},
        {"a term in the middle, ignoring case", longText, "kESTREL",
         "\u2026" + longText.substr(140, 160) + "\u2026"},
        {"a term within the first 60 characters", "w0xx Kestrel " + words, "kestrel",
         ("w0xx Kestrel " + words).substr(0, 160) + "\u2026"},
        {"a term near the end", words + "Kestrel", "kestrel", "\u2026" + (words + "Kestrel").substr(140)},
    };
    for (const Case& c : cases) EXPECT_EQ(Recall::Stages::snippet(c.text, c.term), c.snippet) << c.name;
}

TEST(RecallSnippet, CountsAndCutsWholeCharacters) {
    // 199 characters of "é" written as e and a combining accent, then the term.
    std::string text;
    // Each pair is one character but two code points and three bytes, so counting in either of
    // those units would move the window or split a letter.
    for (int i = 0; i < 199; ++i) text += "e\u0301";
    text += "Zed";
    const std::string snippet = Recall::Stages::snippet(text, "zed");
    std::string expected = "\u2026";
    // The term is at character 199, so the window starts at 139 and holds 60 letters before it.
    for (int i = 0; i < 60; ++i) expected += "e\u0301";
    expected += "Zed";
    EXPECT_EQ(snippet, expected);
    // A term that begins inside a character takes the window from that character's start.
    const std::string cut = Recall::Stages::snippet(text, "\u0301Z");
    EXPECT_EQ(characterCount(cut), 1 + 61 + 3u);  // the mark, 61 accented letters and "Zed"
    EXPECT_TRUE(cut.starts_with("\u2026e\u0301"));
}

}  // namespace
}  // namespace nimbret
