/*
 * Ranks full-text matches with the scores of SQLite's bm25(), computed outside SQL. An SQL
 * function added to the connection returns, for a matching row, the table's totals, the row's size
 * and a weighted frequency per phrase. The ranking query gathers these blobs, counts from them how
 * many rows hold each phrase, then scores and sorts in memory. addPhraseFrequencies must have run
 * on a connection before ranked is used on it, and the counts rely on an expression of the form
 * that isPhraseDisjunction tests for.
 */
#include "NimbretCore/store/FullTextRanking.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/database/DatabaseError.h"
#include "platform/database/Statement.h"

namespace nimbret::fulltext {

namespace {

constexpr const char* functionName = "phrase_frequencies";
// The blob's leading values before the phrases' frequencies.
constexpr std::size_t leading = 3;

// Asks SQLite for the FTS5 extension interface. fts5() writes it through the bound pointer when
// the statement is stepped; if FTS5 is missing, prepare fails and the result stays null.
fts5_api* fts5(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

// A phrase's weighted frequency is the sum of its hits' column weights: one hit in a column
// weighted 10 and two in a column weighted 1 give 12. A column beyond the given weights counts 1.
// The first failing call ends the work and becomes the SQL error.
void phraseFrequencies(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                       sqlite3_value** weights) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    // Column -1 stands for all columns together.
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    std::vector<double> values(leading + static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0)), 0.0);
    int instances = 0;
    if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        // Summed in instance order, as bm25() sums them.
        if (rc == SQLITE_OK)
            values[leading + static_cast<std::size_t>(phrase)] +=
                count > column ? sqlite3_value_double(weights[column]) : 1.0;
    }
    int size = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &size);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    values[0] = static_cast<double>(rows);
    values[1] = static_cast<double>(tokens);
    values[2] = static_cast<double>(size);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the vector is gone once this function
    // returns.
    sqlite3_result_blob(context, values.data(), static_cast<int>(values.size() * sizeof(double)),
                        SQLITE_TRANSIENT);
}

// The doubles of a blob of phrase_frequencies.
std::vector<double> doubles(const db::Blob& blob) {
    std::vector<double> out(blob.size() / sizeof(double));
    std::memcpy(out.data(), blob.data(), out.size() * sizeof(double));
    return out;
}

}  // namespace

void addPhraseFrequencies(db::Connection& db) {
    fts5_api* api = fts5(db.handle());
    if (!api) throw db::DatabaseError(SQLITE_ERROR, "FTS5 is not available");
    const int rc = api->xCreateFunction(api, functionName, nullptr, phraseFrequencies, nullptr);
    if (rc != SQLITE_OK) throw db::DatabaseError(rc, std::string("cannot add ") + functionName);
}

// Accepts quoted strings joined by " OR " and nothing else: "a" OR "b""c" passes, while an empty
// text, a lower-case or, or a trailing OR fails. In such a query a row holding any one phrase
// matches. With AND, rows holding just one of the phrases would be missing, and ranked would count
// too few rows for it.
bool isPhraseDisjunction(std::string_view expression) {
    if (expression.find('\0') != std::string_view::npos) return false;
    std::size_t at = 0;
    while (true) {
        if (at >= expression.size() || expression[at] != '"') return false;
        ++at;
        // To the closing quote; two quotes stand for one inside the string.
        while (true) {
            if (at >= expression.size()) return false;
            if (expression[at++] != '"') continue;
            if (at < expression.size() && expression[at] == '"') {
                ++at;
                continue;
            }
            break;
        }
        if (at == expression.size()) return true;
        if (expression.substr(at, 4) != " OR ") return false;
        at += 4;
    }
}

// No LIMIT goes into the SQL, because the phrase counts need all matching rows and not just the
// best; the limit is applied after scoring.
std::vector<RankedRow> ranked(db::Connection& db, std::string_view table, std::string_view expression,
                              const std::vector<double>& weights, int limit) {
    if (limit < 1) return {};
    std::string sql = "SELECT rowid, ";
    sql += functionName;
    sql += "(";
    sql += table;
    for (std::size_t i = 0; i < weights.size(); ++i) sql += ", ?";
    sql += ") FROM ";
    sql += table;
    sql += " WHERE ";
    sql += table;
    sql += " MATCH ?";
    // Parameters are bound in the order of their question marks: the weights first, then the
    // expression.
    db::Arguments arguments(weights.begin(), weights.end());
    arguments.emplace_back(std::string(expression));

    // Rows come in row id order.
    struct Found {
        std::int64_t rowid;
        double size;
        std::vector<double> frequencies;
    };
    std::vector<Found> found;
    std::vector<std::int64_t> hits;  // rows holding each phrase
    std::int64_t rows = 0;
    std::int64_t tokens = 0;
    db::Cursor cursor(db.prepare(sql), arguments);
    while (cursor.next()) {
        const std::vector<double> values = doubles(cursor.row().get<db::Blob>(1));
        if (values.size() < leading)
            throw db::DatabaseError(SQLITE_MISMATCH, "short phrase frequencies", sql);
        // These are totals of the whole table, repeated in the blobs, so the last row's values
        // serve for all.
        rows = static_cast<std::int64_t>(values[0]);
        tokens = static_cast<std::int64_t>(values[1]);
        std::vector<double> frequencies(values.begin() + leading, values.end());
        hits.resize(std::max(hits.size(), frequencies.size()), 0);
        // The weights are positive: a phrase the row holds has a frequency above 0.
        for (std::size_t i = 0; i < frequencies.size(); ++i) hits[i] += frequencies[i] > 0 ? 1 : 0;
        found.push_back({cursor.row().get<std::int64_t>(0), values[2], std::move(frequencies)});
    }
    if (found.empty()) return {};

    // bm25()'s arithmetic, operation for operation, so that its scores come out bit for bit.
    const double k1 = 1.2;
    const double b = 0.75;
    if (rows <= 0) rows = 1;
    if (tokens <= 0) tokens = 1;
    const double averageSize = static_cast<double>(tokens) / static_cast<double>(rows);
    std::vector<double> idf(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // With 10 rows, a phrase in 2 of them gives log(8.5 / 2.5), about 1.22; one in 6 gives
        // log(4.5 / 6.5), below 0, and is raised to 1e-6 so that a common phrase never lowers a
        // score.
        idf[i] = std::log((static_cast<double>(rows - hits[i]) + 0.5) / (static_cast<double>(hits[i]) + 0.5));
        if (idf[i] <= 0.0) idf[i] = 1e-6;
    }
    std::vector<RankedRow> out;
    out.reserve(found.size());
    for (const Found& row : found) {
        const double D = row.size;
        double score = 0.0;
        for (std::size_t i = 0; i < row.frequencies.size(); ++i) {
            const double f = row.frequencies[i];
            // In a row of average size the divisor is f + 1.2, so f = 1 gives 1 and f = 3 gives
            // about 1.57; a longer row gets less for the same f.
            score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / averageSize)));
        }
        out.push_back({row.rowid, score});
    }
    // Ordered by bm25()'s negated score, SQLite keeps rows of equal rank in the order they came.
    const auto better = [](const RankedRow& x, const RankedRow& y) {
        return x.score > y.score || (x.score == y.score && x.rowid < y.rowid);
    };
    const std::size_t kept = std::min(out.size(), static_cast<std::size_t>(limit));
    // partial_sort is not stable, so the order of equal scores has to come from the row id
    // comparison in better.
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), better);
    out.resize(kept);
    return out;
}

}  // namespace nimbret::fulltext
