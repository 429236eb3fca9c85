/*
 * Checks how dates of last use are read from a desktop bookmark record. parseTimestamp reads one
 * time, parseRecentlyUsed turns a whole document into dates by local path, and RecentlyUsed
 * answers for a file on disk and keeps its dates until the file changes. Bad input at any of these
 * levels gives an absent or empty result, not an error. The helpers utc, bookmark and xbel build
 * the expected dates and the documents.
 */
#include "platform/files/RecentlyUsed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

namespace fs = std::filesystem;

// timegm takes the fields as UTC, so the local time zone has no influence. The structure counts
// years from 1900 and months from 0: May 2024 is stored as 124 and 4. Fractions are added
// afterwards because it holds whole seconds only.
Date utc(int year, int month, int day, int hour, int minute, int second, double fraction = 0) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return Date::fromUnixSeconds(static_cast<double>(timegm(&time)) + fraction);
}

// Nothing is escaped, so callers must pass text that may stand in XML. This also lets a test place
// an entity reference in the address.
std::string bookmark(const std::string& href, const std::string& attributes) {
    return "<bookmark href=\"" + href + "\" " + attributes + "/>";
}

std::string xbel(const std::string& bookmarks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\" "
           "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
           "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">" +
           bookmarks + "</xbel>";
}

// A time without a zone is read as UTC, and an offset is taken off: 12:20:30+02:00 and
// 08:50:30-01:30 both mean 10:20:30 UTC. Years run from 0001 to 9999. Days that do not exist, hour
// 24, a point without digits and an offset without its colon are refused rather than adjusted.
TEST(RecentlyUsed, TimestampsInTheFormsTheRecordUses) {
    struct Case {
        const char* text;
        std::optional<Date> date;
    };
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T10:20:30.250000Z", utc(2024, 5, 1, 10, 20, 30, 0.25)},
        {"2024-05-01T10:20:30", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T12:20:30+02:00", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T08:50:30-01:30", utc(2024, 5, 1, 10, 20, 30)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"1969-12-31T23:59:59Z", Date::fromUnixSeconds(-1)},
        {"0001-01-01T00:00:00Z", Date::fromUnixSeconds(-62135596800.0)},
        {"9999-12-31T23:59:59Z", Date::fromUnixSeconds(253402300799.0)},
        {"0000-05-01T10:20:30", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"2024-05-01T10:20:30+0200", std::nullopt},
        {"2024-05-01 10:20:30Z", std::nullopt},
        {"+99999-05-01T10:20:30Z", std::nullopt},
        {"2024-05-01T10:20", std::nullopt},
        {"", std::nullopt},
        {"1714558830", std::nullopt},
    };
    for (const auto& c : cases) {
        auto date = parseTimestamp(c.text);
        // Must stop the test on a mismatch, since the comparison below reads both dates.
        ASSERT_EQ(date.has_value(), c.date.has_value()) << c.text;
        if (date) {
            EXPECT_NEAR(date->unixSeconds(), c.date->unixSeconds(), 1e-6) << c.text;
        }
    }
}

// The later of the visit and the modification counts, so the report gets March and not February. A
// date that cannot be read leaves the other one in force, and of two bookmarks for one path the
// later date wins. Bookmarks with only an added date, with another scheme or host, inside a folder
// or without an address are left out.
TEST(RecentlyUsed, EachLocalBookmarkGivesItsLaterVisitOrModification) {
    auto dates = parseRecentlyUsed(xbel(
        bookmark("file:///home/a/Report%202024.pdf",
                 "added=\"2024-01-01T00:00:00Z\" modified=\"2024-03-01T00:00:00Z\" "
                 "visited=\"2024-02-01T00:00:00Z\"") +
        bookmark("file://localhost/home/a/visited.txt",
                 "visited=\"2024-04-01T00:00:00Z\" modified=\"bogus\"") +
        bookmark("file:///home/a/twice.md", "modified=\"2024-01-01T00:00:00Z\"") +
        bookmark("file:///home/a/twice.md", "modified=\"2024-06-01T00:00:00Z\"") +
        bookmark("file:///home/a/only-added.txt", "added=\"2024-01-01T00:00:00Z\"") +
        bookmark("https://example.com/x.pdf", "modified=\"2024-01-01T00:00:00Z\"") +
        bookmark("file://server/share/x.pdf", "modified=\"2024-01-01T00:00:00Z\"") +
        "<folder><bookmark href=\"file:///home/a/nested.txt\" modified=\"2024-01-01T00:00:00Z\"/></folder>" +
        "<bookmark modified=\"2024-01-01T00:00:00Z\"/>"));
    // Checked before the lookups, because operator[] on a standard map adds the paths it does not
    // find.
    EXPECT_EQ(dates.size(), 3u);
    EXPECT_EQ(dates["/home/a/Report 2024.pdf"], utc(2024, 3, 1, 0, 0, 0));
    EXPECT_EQ(dates["/home/a/visited.txt"], utc(2024, 4, 1, 0, 0, 0));
    EXPECT_EQ(dates["/home/a/twice.md"], utc(2024, 6, 1, 0, 0, 0));
}

TEST(RecentlyUsed, UnusableDocumentsGiveNothing) {
    // A good bookmark by itself, so an empty result in the loop comes from the document around it.
    // The case with its own entities has none of it: there the address is built from an entity
    // declared in the document.
    const std::string one = bookmark("file:///a.txt", "modified=\"2024-01-01T00:00:00Z\"");
    for (const std::string& text : std::vector<std::string>{
             std::string(""), std::string("not xml"),
             "<xbel>" + one,                // not well-formed
             "<other>" + one + "</other>",  // another root
             std::string(
                 "<?xml version=\"1.0\"?><!DOCTYPE xbel [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                 "<xbel><bookmark href=\"file:///&b;\" modified=\"2024-01-01T00:00:00Z\"/></xbel>"),
             "<xbel>" + one + "</xbel>trailing",  // content after the root
         }) {
        EXPECT_TRUE(parseRecentlyUsed(text).empty()) << text;
    }
    // A document type naming another file is not loaded: the bookmarks still count, nothing else is read.
    testsupport::TemporaryFolder folder;
    // If this file were loaded, "b&e;.txt" would turn into /b/injected.txt, the path that must not
    // appear below.
    std::ofstream(folder / "evil.dtd") << "<!ENTITY e \"/injected\">";
    auto dates = parseRecentlyUsed("<!DOCTYPE xbel SYSTEM \"" + (folder / "evil.dtd").string() + "\"><xbel>" +
                                   bookmark("file:///b&e;.txt", "modified=\"2024-01-01T00:00:00Z\"") + one +
                                   "</xbel>");
    EXPECT_TRUE(dates.contains("/a.txt"));
    EXPECT_FALSE(dates.contains("/b/injected.txt"));
}

TEST(RecentlyUsed, ReadsTheFileAgainOnlyWhenItChanges) {
    testsupport::TemporaryFolder folder;
    auto file = folder / "recently-used.xbel";
    // Created before the file exists: a missing file gives no date, and the record must notice
    // when the file appears.
    RecentlyUsed record(file);
    EXPECT_FALSE(record.date("/a.txt"));

    std::ofstream(file) << xbel(bookmark("file:///a.txt", "modified=\"2024-01-01T00:00:00Z\""));
    EXPECT_EQ(record.date("/a.txt"), utc(2024, 1, 1, 0, 0, 0));
    EXPECT_FALSE(record.date("/b.txt"));

    // Same size and modification time: the cached dates answer.
    auto stamp = fs::last_write_time(file);
    // Only one digit of the year differs, so the size stays the same. With the old time put back,
    // nothing the record compares has changed, and it goes on answering 2024.
    std::ofstream(file) << xbel(bookmark("file:///a.txt", "modified=\"2025-01-01T00:00:00Z\""));
    fs::last_write_time(file, stamp);
    EXPECT_EQ(record.date("/a.txt"), utc(2024, 1, 1, 0, 0, 0));

    // The size is still the same, so the new modification time alone must cause another reading.
    fs::last_write_time(file, stamp + std::chrono::seconds(5));
    EXPECT_EQ(record.date("/a.txt"), utc(2025, 1, 1, 0, 0, 0));

    fs::remove(file);
    // Dates read earlier must not outlive the file.
    EXPECT_FALSE(record.date("/a.txt"));
    // A folder in the file's place can be found but not read as a record, and also gives no date.
    fs::create_directory(file);
    EXPECT_FALSE(record.date("/a.txt"));
}

TEST(RecentlyUsed, TheDefaultRecordLiesInTheDataHome) {
    // Saved as a copy and put back at the end, because later tests in this process share the
    // environment.
    std::string saved = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(RecentlyUsed::defaultBookmarkFile(), "/tmp/xdg-data/recently-used.xbel");
    if (saved.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace nimbret::files
