// Query building from what a snapshot shows (outside text of any kind): the dense text keeps within 2001
// characters, every list within its cap and without repeats, the frequency lookup is asked at most once for
// at most 300 distinct words, and the full-text expression always parses in an FTS5 table made like the
// index's, whatever the words hold, as a disjunction of phrases that the store's one-pass ranking ranks
// exactly as SQLite's bm25() does.
//
// The input is cut at 0x1F into the app name, window title, selection, focused text, visible text and the
// recipients (one each after that).

#include <set>
#include <utility>
#include <vector>

#include "NimbretCore/recall/QueryBuilder.h"
#include "NimbretCore/store/FullTextRanking.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/database/Connection.h"
#include "platform/database/DatabaseError.h"
#include "platform/text/Characters.h"

namespace nimbret::fuzz {

namespace {

// Every byte string gives a snapshot, so no input is refused: "a", 0x1F, "b" becomes app name "a"
// and window title "b", with the rest empty.
ContextSnapshot snapshotOf(std::string_view bytes) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = bytes.find('\x1F', start);
        // Without a further separator the count is npos, which takes the rest of the input.
        // Otherwise it is end - start, and two separators in a row give a count of 0, hence an
        // empty field that keeps later fields in their places.
        fields.emplace_back(
            bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Pads and never cuts: 2 fields become 5, while 7 stay 7. The indexing below and begin() + 5
    // rely on at least five elements; with exactly five the recipients are empty.
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    ContextSnapshot snapshot;
    snapshot.appName = fields[0];
    snapshot.windowTitle = fields[1];
    snapshot.selection = fields[2];
    snapshot.focusedText = fields[3];
    snapshot.visibleText = fields[4];
    snapshot.recipients.assign(fields.begin() + 5, fields.end());
    return snapshot;
}

template <class List>
bool distinct(const List& list) {
    return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

db::Connection& fullTextTable() {
    static db::Connection connection(":memory:", db::Connection::Mode::readWrite, {});
    // The lambda runs once, on the first call, because it initialises a static; later inputs query
    // the same filled table.
    static const bool made = [] {
        // "lake" occurs in all three rows, in the title or in the text, so one word can match more
        // rows than the LIMIT 2 of the comparison lets through.
        connection.execute(
            "CREATE VIRTUAL TABLE unit_fts USING fts5(title, text, tokenize='porter unicode61 "
            "remove_diacritics "
            "2');"
            "INSERT INTO unit_fts(title, text) VALUES ('note', 'near the lake and title x');"
            "INSERT INTO unit_fts(title, text) VALUES ('Lisbon', 'Ada Lovelace near the Lisbon lake');"
            "INSERT INTO unit_fts(title, text) VALUES ('lake', 'resend the Lisbon itinerary, Lovelace');");
        fulltext::addPhraseFrequencies(connection);
        return true;
    }();
    (void)made;
    return connection;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("mail",
              "Mail\x1FRe: Halvorsen contract \xE2\x80\x94 Mail\x1F\x1FHi Priya,\nCan you resend it? Ref "
              "INV-20417.\n--\nTom\n> quoted\x1FWe meet Lindqvist at the Kestrel office.\x1FPriya Raman "
              "<priya@example.org>");
    // Fills each field with FTS5 operators, column filters and unbalanced quotes, which would
    // change or break the expression if they reached it unquoted.
    seeds.add("syntax",
              "App\x1FNEAR( AND\x1F\"title:x\" * \"\x1F^Col: {a b}\x1F"
              "Ada \"Lovelace\" OR NOT\x1F\"\"");
    seeds.add("chat",
              "Messages\x1FJonas Weber\x1F\x1Fwhere did we put the Lisbon itinerary again?\x1FJonas "
              "Weber: call +49 151 1234 5678\x1FJonas Weber\x1Fjonas@example.de");
    using namespace std::string_view_literals;
    // The sv suffix carries the literal's length, so the bytes after the first \0 stay in the
    // seed.
    seeds.add("ill-formed", "\xFF\x1F\xC3\x28 Ada\x1F\xED\xA0\x80 Lovelace\x1F\xE2\x80\x1F\0Zed\x1F\"\0\""sv);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ContextSnapshot snapshot = fuzz::snapshotOf(bytes);

    // Captured by reference, so the count is right even if the callable is copied on its way.
    int lookups = 0;
    const auto frequencies = [&](const std::vector<std::string>& words) {
        ++lookups;
        NIMBRET_PROMISE(!words.empty() && words.size() <= 300);
        NIMBRET_PROMISE(fuzz::distinct(words));
        IndexStore::DocumentFrequencies found;
        found.total = 500;
        // Counts run from 0 to 6 and start over: words 0 and 7 both get 0, word 6 gets 6. Words
        // unknown to the index thus mix with rare ones, out of a total of 500.
        for (std::size_t i = 0; i < words.size(); ++i)
            found.counts[words[i]] = static_cast<std::int64_t>(i % 7);
        return found;
    };
    const Query query = QueryBuilder::build(snapshot, frequencies);
    NIMBRET_PROMISE(lookups <= 1);
    NIMBRET_PROMISE(characterCount(query.dense) <= 2001);
    NIMBRET_PROMISE(query.entities.size() <= 12 && fuzz::distinct(query.entities));
    NIMBRET_PROMISE(query.contextEntities.size() <= 8 && fuzz::distinct(query.contextEntities));
    NIMBRET_PROMISE(query.identifiers.size() <= 8 && fuzz::distinct(query.identifiers));
    NIMBRET_PROMISE(query.rareTerms.size() <= 8 && fuzz::distinct(query.rareTerms));

    const std::string expression = query.fullText();
    if (!expression.empty()) {
        NIMBRET_PROMISE(fulltext::isPhraseDisjunction(expression));
        db::Connection& table = fuzz::fullTextTable();
        // Covers both rankings, so a DatabaseError from either one breaks the promise.
        try {
            std::vector<std::pair<std::int64_t, double>> expected;
            // bm25() returns lower values for better matches, so the ascending order puts the best
            // row first. The weights follow the column order, title 2.0 and text 1.0, and must
            // equal those given to ranked() below.
            for (const auto& row :
                 table.fetchAll("SELECT rowid, bm25(unit_fts, 2.0, 1.0) AS rank FROM unit_fts "
                                "WHERE unit_fts MATCH ? ORDER BY rank LIMIT 2",
                                {expression})) {
                // The sign is turned because ranked() scores better matches higher: a rank of -1.5
                // is expected as a score of 1.5.
                expected.emplace_back(row.get<std::int64_t>(0), -row.get<double>(1));
            }
            std::vector<std::pair<std::int64_t, double>> ranked;
            for (const fulltext::RankedRow& row :
                 fulltext::ranked(table, "unit_fts", expression, {2.0, 1.0}, 2))
                ranked.emplace_back(row.rowid, row.score);
            // Compares doubles without a tolerance, and the order of the rows counts as well.
            NIMBRET_PROMISE(ranked == expected);
        } catch (const db::DatabaseError& error) {
            std::fprintf(stderr, "expression %s: %s\n", expression.c_str(), error.what());
            // A string literal is a non-null pointer, so its negation is false and the promise
            // fails whenever this line is reached; the literal only states the reason.
            NIMBRET_PROMISE(!"the full-text expression parses");
        }
    }
    return 0;
}
