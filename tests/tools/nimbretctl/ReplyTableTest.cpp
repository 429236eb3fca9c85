/*
 * Feeds replyTable a request together with a reply as JSON text and compares the plain text it
 * returns. Replies are built as real records and encoded with json::encodeText, so the tests also
 * depend on the keys those records encode to. The request's method picks the layout: ranked
 * suggestions, a one-line acknowledgement, or a general listing of keys and values. The last test
 * covers replies that don't fit the layout their method calls for.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/ReplyTable.h"

namespace nimbret::ctl {
namespace {

// The payloads stay empty because these tests vary only the method and the reply text.
const Request search{Service::engine, "search", {}};
const Request status{Service::engine, "status", {}};

TEST(ReplyTableTest, ShowsSuggestionsRankedWithTheirItems) {
    RecallResponse response;
    Suggestion first;
    first.item.kind = ItemKind::pdf;
    first.item.title = "tax-2024.pdf";
    first.item.path = "/home/ann/tax-2024.pdf";
    first.reason = "Mentions tax return";
    // Shown as 0.912, since scores keep three decimals while confidences keep two.
    first.score = 0.91234;
    first.confidence = 0.8;
    Suggestion second = first;
    second.item.kind = ItemKind::note;
    second.item.title = "Receipts";
    // With an empty path the reason is still padded to its column, so the expected row ends in
    // spaces: 9 to fill the 19 columns of "Mentions tax return", and 2 between columns.
    second.item.path = "";
    second.reason = "From March";
    second.score = 0.5;
    second.confidence = 0.25;
    response.suggestions = {first, second};
    // 12.25 is exact in binary and lies halfway between 12.2 and 12.3; the expected 12.2 is the
    // tie rounded to the even digit.
    response.milliseconds = 12.25;
    EXPECT_EQ(replyTable(search, json::encodeText(response)),
              "#  score  confidence  kind  title         reason               path\n"
              "1  0.912  0.80        pdf   tax-2024.pdf  Mentions tax return  /home/ann/tax-2024.pdf\n"
              "2  0.500  0.25        note  Receipts      From March           \n"
              "2 suggestions in 12.2 ms.\n");
    EXPECT_EQ(replyTable(search, json::encodeText(RecallResponse{})), "No suggestions (0.0 ms).\n");
}

TEST(ReplyTableTest, PadsColumnsByTheWidthTheirTextTakesOnTheScreen) {
    RecallResponse response;
    Suggestion quoted;
    quoted.item.kind = ItemKind::document;
    // This title takes 14 columns but 19 bytes in UTF-8, so padding by bytes would misplace the
    // reason column.
    quoted.item.title = "\u201cLease\u201d \u00b7 2024";
    quoted.reason = "r\u00e9sum\u00e9";
    Suggestion wide = quoted;
    wide.item.title = "\u8cc3\u8cb8";  // two ideographs, two columns each
    wide.reason = "e\u0301";           // a combining accent takes no column
    response.suggestions = {quoted, wide};
    const std::string table = replyTable(search, json::encodeText(response));
    // The title is the widest in its column, so just the 2 separating spaces follow it.
    EXPECT_NE(table.find("document  \u201cLease\u201d \u00b7 2024  r\u00e9sum\u00e9  \n"), std::string::npos)
        << table;
    // The two ideographs fill 4 of 14 columns, giving 10 spaces of padding plus 2 between columns.
    // The accented "e" fills 1 of 6, giving 5 plus 2.
    EXPECT_NE(table.find("document  \u8cc3\u8cb8            e\u0301       \n"), std::string::npos) << table;
}

// The time zone is set to UTC and read again with tzset before the table is made; otherwise the
// expected local times would depend on the machine.
TEST(ReplyTableTest, ShowsOtherObjectsAsKeysAndValuesWithListsOfObjectsAsTables) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EngineStatus value;
    value.ready = true;
    value.modelID = "gemma";
    value.watchedFolders = {"/home/ann", "/srv"};
    // The missing last check of the first source must appear as "-", and the second one's 5
    // seconds count from the start of 2001.
    value.sources = {{ItemSource::file, 3, 1, 0, std::nullopt},
                     {ItemSource::notes, 2, 0, 1, Date::sinceReferenceDate(5)}};
    value.lastScanCompletedAt = Date::fromUnixSeconds(1'800'000'000);
    value.counts.indexed = {{ItemKind::document, 198}, {ItemKind::image, 8}};
    const auto table = replyTable(status, json::encodeText(value));
    // Dates in local time, maps of kinds as rows.
    EXPECT_NE(table.find("lastScanCompletedAt       2027-01-15 08:00:00\n"), std::string::npos) << table;
    EXPECT_NE(table.find("counts.indexed.document   198\n"
                         "counts.indexed.image      8\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("ready                     true\n"), std::string::npos) << table;
    EXPECT_NE(table.find("counts.items              0\n"), std::string::npos) << table;
    EXPECT_NE(table.find("progress.phase            idle\n"), std::string::npos) << table;
    EXPECT_NE(table.find("watchedFolders            /home/ann, /srv\n"), std::string::npos) << table;
    EXPECT_NE(table.find("fileScanIssues            (none)\n"), std::string::npos) << table;
    // A list of objects can't fit on one line of keys and values, so it becomes an indented table
    // under its key, unlike watchedFolders, whose plain texts are joined with commas.
    EXPECT_NE(table.find("sources:\n"
                         "  source  indexed  waiting  unreadable  lastChecked\n"
                         "  file    3        1        0           -\n"
                         "  notes   2        0        1           2001-01-01 00:00:05\n"),
              std::string::npos)
        << table;
}

TEST(ReplyTableTest, ShowsAcknowledgementsEntriesAndTextsThatAreNoJson) {
    EXPECT_EQ(replyTable({Service::engine, "touch", {}}, "{}"), "Done.\n");
    // A bare JSON number is a whole reply here, and the method "log" makes it read as an entry's
    // number.
    EXPECT_EQ(replyTable({Service::engine, "log", {}}, "17"), "Journal entry 17.\n");
    EXPECT_EQ(replyTable(status, "not json"), "not json\n");
    // A reply that is not the method's record is still shown.
    EXPECT_EQ(replyTable(search, R"({"suggestions":1})"), "suggestions  1\n");
}

}  // namespace
}  // namespace nimbret::ctl
