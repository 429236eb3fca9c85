/*
 * Checks what SuggestionEvidence makes of a suggestion, its terms and a style: the text to show
 * with its emphasis, whether that text is a quotation, and the metadata beside it. The table shows
 * the order of choice, from passage evidence through a matched line or a sentence holding a term
 * down to the reason's lead or nothing. Two further tests cover size: a long sentence is cut
 * around its term, and just the beginning of a long source is searched.
 */
#include "NimbretCore/client/SuggestionEvidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/Characters.h"

namespace nimbret {
namespace {

using Style = SuggestionEvidence::Style;

// The segments as one text, emphasised ones in brackets.
std::string rendered(const SuggestionEvidence& evidence) {
    // Text and emphasis are compared in one string: the segments "Wi-Fi password: " and an
    // emphasised "hunter2" become "Wi-Fi password: [hunter2]". Neighbouring plain segments run
    // together, so how plain text is split goes unchecked.
    std::string text;
    for (const MatchedLine::Segment& segment : evidence.segments)
        text += segment.emphasized ? "[" + segment.text + "]" : segment.text;
    return text;
}

// The item's kind follows the unit's, so the two agree on whether this is a picture. With the
// snippet left empty, a related suggestion can still be quoted from its unit text, as the case
// "inside a word" shows.
Suggestion suggestionOf(ItemSource source, UnitKind kind, std::string text, std::string reason,
                        std::string snippet = "") {
    Suggestion suggestion;
    suggestion.item.source = source;
    suggestion.item.kind = kind == UnitKind::image ? ItemKind::image : ItemKind::document;
    suggestion.unit.kind = kind;
    suggestion.unit.text = std::move(text);
    suggestion.reason = std::move(reason);
    suggestion.snippet = std::move(snippet);
    return suggestion;
}

const std::string dated = "Related \u00B7 from May 2024";

TEST(SuggestionEvidenceTest, QuotesOrExplainsEachKindOfSuggestion) {
    struct Case {
        std::string name;
        Suggestion suggestion;
        std::vector<std::string> terms;
        Style style;
        std::string expected;
        bool isQuotation;
        std::string metadata;
    };
    // The unit text differs from the passage, so the expected quotation can come from nowhere but
    // the evidence.
    Suggestion withPassage = suggestionOf(ItemSource::file, UnitKind::text, "unit text", dated);
    withPassage.evidence = PassageEvidence{"We met at the party in Oslo.", {}, 0.5};
    Suggestion messagePassage = suggestionOf(ItemSource::messages, UnitKind::text, "thread", dated);
    messagePassage.evidence = PassageEvidence{"Dinner in Oslo?", {}, 0.5};
    MatchedLine line{{{"Wi-Fi password: ", false}, {"hunter2", true}}, true};
    // The case searches for "wifi" but expects the emphasis on "hunter2": it is taken from the
    // line's own segments, not worked out from the terms.
    Suggestion searchLine = suggestionOf(ItemSource::notes, UnitKind::text, "Wi-Fi password: hunter2", dated);
    searchLine.line = line;
    Suggestion mentionsWithLine =
        suggestionOf(ItemSource::file, UnitKind::text, "Notes from the meeting with Ada Lovelace today.",
                     "Mentions Ada Lovelace \u00B7 from May 2024 \u00B7 page 3");
    mentionsWithLine.line = line;
    // The same suggestion without its line shows what the line changes: with it the lead is shown
    // and is no quotation, without it the sentence naming the entity is quoted. No terms are
    // passed in either case, so the emphasised name comes from the reason.
    Suggestion mentions = mentionsWithLine;
    mentions.line.reset();

    // Terms are trimmed, so " party " still matches, and accents are ignored in both directions.
    // Of two terms matching at the same place the longer wins: "new" and "new york" give [New
    // York]. A lead with a name in curly quotes has that name emphasised without any term, and a
    // reason that is all lead leaves a file's metadata empty.
    const Case cases[] = {
        // Passage evidence is quoted in either style, and its terms are not filtered by length.
        {"passage",
         withPassage,
         {"in", " party "},
         Style::related,
         "We met at the [party] [in] Oslo.",
         true,
         "from May 2024"},
        {"message passage",
         messagePassage,
         {"oslo"},
         Style::search,
         "Dinner in [Oslo]?",
         true,
         "Messages \u00B7 from May 2024"},
        // A search shows its matched line as it stands, concealed or not.
        {"search line",
         searchLine,
         {"wifi"},
         Style::search,
         "Wi-Fi password: [hunter2]",
         true,
         "Notes \u00B7 from May 2024"},
        // A related suggestion with a matched line shows its lead, the entity emphasised.
        {"related line",
         mentionsWithLine,
         {},
         Style::related,
         "Mentions [Ada Lovelace]",
         false,
         "from May 2024 \u00B7 page 3"},
        {"mentions",
         mentions,
         {},
         Style::related,
         "Notes from the meeting with [Ada Lovelace] today.",
         true,
         "from May 2024 \u00B7 page 3"},
        // Whole words only; a two-letter term counts for nothing outside passages.
        {"inside a word",
         suggestionOf(ItemSource::file, UnitKind::text, "The party starts at nine for everyone.", dated),
         {"art", "at"},
         Style::related,
         "The party starts at nine for everyone.",
         true,
         "from May 2024"},
        {"accented term",
         suggestionOf(ItemSource::notes, UnitKind::text, "Meet me at the cafe by the station.", dated),
         {"café"},
         Style::related,
         "Meet me at the [cafe] by the station.",
         true,
         "Notes \u00B7 from May 2024"},
        {"accented text",
         suggestionOf(ItemSource::file, UnitKind::text, "Meet me at the Café by the station.", dated),
         {"cafe"},
         Style::search,
         "Meet me at the [Café] by the station.",
         true,
         "from May 2024"},
        {"same start",
         suggestionOf(ItemSource::file, UnitKind::text, "Flights to New York are cheap now.", dated),
         {"new", "new york"},
         Style::search,
         "Flights to [New York] are cheap now.",
         true,
         "from May 2024"},
        // Pictures without a term in their text show the reason form.
        {"image lead",
         suggestionOf(ItemSource::file, UnitKind::image, "Receipt", "Also about \u201Ctulips\u201D"),
         {},
         Style::search,
         "Also about \u201C[tulips]\u201D",
         false,
         ""},
        {"image generic",
         suggestionOf(ItemSource::file, UnitKind::image, "Receipt", "Looks related"),
         {"tulips"},
         Style::related,
         "",
         false,
         ""},
        // A search result of a text quotes its first sentence, however short.
        {"search first sentence",
         suggestionOf(ItemSource::file, UnitKind::text, "Hi!\nSecond line of words.", dated),
         {"zebra"},
         Style::search,
         "Hi!",
         true,
         "from May 2024"},
        {"search nothing",
         suggestionOf(ItemSource::file, UnitKind::text, "...", "Related"),
         {},
         Style::search,
         "",
         false,
         ""},
        // A related suggestion with a generic lead quotes the first strict sentence of its snippet.
        {"related snippet",
         suggestionOf(ItemSource::file, UnitKind::text, "Hi!", dated,
                      "Hi!\nThe second sentence is long enough."),
         {},
         Style::related,
         "The second sentence is long enough.",
         true,
         "from May 2024"},
        {"related short",
         suggestionOf(ItemSource::file, UnitKind::text, "Short one.", dated, "Short one."),
         {},
         Style::related,
         "",
         false,
         "from May 2024"},
        {"related specific",
         suggestionOf(ItemSource::messages, UnitKind::text, "Short one.", "Also about \u201Cfig\u201D"),
         {},
         Style::related,
         "Also about \u201C[fig]\u201D",
         false,
         "Messages"},
        // Images are never quoted by the lenient list.
        {"image short",
         suggestionOf(ItemSource::file, UnitKind::image, "Tulips.", "Looks related"),
         {},
         Style::search,
         "",
         false,
         ""},
    };
    for (const Case& c : cases) {
        // Names the row when one of the three checks below fails, since they are the same for each
        // row.
        SCOPED_TRACE(c.name);
        const SuggestionEvidence evidence(c.suggestion, c.terms, c.style);
        EXPECT_EQ(rendered(evidence), c.expected);
        EXPECT_EQ(evidence.isQuotation, c.isQuotation);
        EXPECT_EQ(evidence.metadata, c.metadata);
    }
}

TEST(SuggestionEvidenceTest, ALongSentenceIsCutToAWindowAroundItsFirstTerm) {
    // Builds 301 characters with the term at offset 200: 40 times "word " makes 200, "zebra" 205,
    // 19 times " more" 300, and the full stop ends the sentence. All of it is ASCII, so byte
    // offsets and character counts agree.
    std::string sentence;
    while (characterCount(sentence) < 200) sentence += "word ";
    // The resize and the space after it hold the term at offset 200, as a word of its own, for
    // filler of another length too.
    sentence.resize(200);
    sentence[199] = ' ';
    const std::size_t anchor = sentence.size();
    sentence += "zebra";
    while (characterCount(sentence) < 300) sentence += " more";
    sentence.resize(300);
    sentence += ".";

    const SuggestionEvidence evidence(suggestionOf(ItemSource::file, UnitKind::text, sentence, dated),
                                      {"zebra"}, Style::related);

    const std::string text = rendered(evidence);
    // Both marks must be there before the text is trimmed; each takes three bytes in UTF-8, hence
    // the 3 and the 6 below.
    ASSERT_TRUE(text.starts_with("\u2026")) << text;
    ASSERT_TRUE(text.ends_with("\u2026")) << text;
    std::string inner = text.substr(3, text.size() - 6);
    // The filler has no brackets, so these are the ones rendered added. Without an emphasised
    // segment, erase would throw std::out_of_range.
    inner.erase(inner.find('['), 1);
    inner.erase(inner.find(']'), 1);
    EXPECT_LE(characterCount(inner), 120u);
    // Finding the window in the sentence proves it is one unbroken stretch of it; the term occurs
    // once, so the offset is unambiguous.
    const std::size_t start = sentence.find(inner);
    ASSERT_NE(start, std::string::npos) << inner;
    // At most 36 characters may come before the term, so the window starts between offsets 164 and
    // 200. The space required in front of it leaves the word starts 165, 170 and so on up to 200.
    EXPECT_GE(start, anchor - 36);
    EXPECT_LE(start, anchor);
    EXPECT_EQ(sentence[start - 1], ' ');
    EXPECT_NE(text.find("[zebra]"), std::string::npos);
}

TEST(SuggestionEvidenceTest, LooksOnlyAtTheFirst16000CharactersOfTheSource) {
    std::string filler;
    while (filler.size() < 16000) filler += "Plain filler sentence number one. ";
    // The repeated sentence is 34 characters with its space, so 471 copies overshoot to 16014 and
    // are cut to 16000. With the line break, the zebra sentence then starts at offset 16001, just
    // out of reach.
    filler.resize(16000);
    const std::string late = filler + "\nThe zebra crossing moved.";
    const SuggestionEvidence cut(suggestionOf(ItemSource::file, UnitKind::text, late, dated), {"zebra"},
                                 Style::related);
    // The term is never reached, so the first sentence is quoted without emphasis.
    EXPECT_EQ(rendered(cut), "Plain filler sentence number one.");

    // This text is longer than the limit as well, but its term lies at the front. It is passed as
    // a separate source while the unit text is just "unit", so the quotation shows that the source
    // is what gets searched.
    const std::string early = "The zebra crossing moved.\n" + filler;
    const SuggestionEvidence found(suggestionOf(ItemSource::file, UnitKind::text, "unit", dated), {"zebra"},
                                   Style::related, early);
    EXPECT_EQ(rendered(found), "The [zebra] crossing moved.");
}

}  // namespace
}  // namespace nimbret
