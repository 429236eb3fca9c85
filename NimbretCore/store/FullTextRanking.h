#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/database/Connection.h"

namespace nimbret::fulltext {

// BM25 ranking of full-text matches in one pass over them.
//
// SQLite's bm25() reads the matches of every phrase twice: once for the query and once more, before its first
// row, to count the rows that hold each phrase, which costs as much as the query again when a phrase is long.
// When the expression is a disjunction of phrases, every row that holds a phrase is a row of the query, so
// those counts come from the query's own rows. The ranking below computes bm25()'s score in the same
// arithmetic from them, so it gives the same scores and the same order.

// One row of a ranked query: its row id and its BM25 score (larger is better).
struct RankedRow {
    std::int64_t rowid;
    double score;
};

// Adds the FTS5 auxiliary function "phrase_frequencies" to `db`: phrase_frequencies(table, w0, w1, ...)
// gives, for the current row, a blob of doubles: the table's row count, its token count, the row's token
// count, then each phrase's instances in the row, those in column c weighing wc (1 for a column without a
// weight). Throws DatabaseError when the connection has no FTS5.
void addPhraseFrequencies(db::Connection& db);

// Whether `expression` is one or more FTS5 strings ("…", a quote inside written twice) joined by " OR ",
// with nothing before, between or after them, and no NUL.
bool isPhraseDisjunction(std::string_view expression);

// The rows of `table` matching the phrase disjunction `expression`, best first by FTS5's bm25() with the
// column weights `weights` (all positive), equal scores in row id order; at most `limit` (none below 1,
// without reading). Requires addPhraseFrequencies on `db` and isPhraseDisjunction(expression); `table` is
// an identifier of the schema, never outside text. Throws DatabaseError.
std::vector<RankedRow> ranked(db::Connection& db, std::string_view table, std::string_view expression,
                              const std::vector<double>& weights, int limit);

}  // namespace nimbret::fulltext
