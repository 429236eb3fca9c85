// Full-text search and document frequencies of the index store.

#include <algorithm>
#include <unordered_set>

#include "NimbretCore/store/FullTextRanking.h"
#include "NimbretCore/store/IndexStore.h"

namespace nimbret {

namespace {
// Bound terms per vocabulary lookup.
constexpr std::size_t vocabularyBatch = 400;
// The most term counts kept for one reader connection; more empty them.
constexpr std::size_t keptTermCounts = 100'000;

// The FTS5 phrase of `word` alone: the tokenizer makes of it the same terms as of the word itself.
std::string phrase(const std::string& word) {
    std::string out = "\"";
    for (const char c : word) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}
}  // namespace

std::vector<IndexStore::TextHit> IndexStore::fullText(const std::string& query, int limit) {
    if (query.empty()) return {};
    return pool_->read([&](db::Connection& db) {
        std::vector<TextHit> hits;
        if (fulltext::isPhraseDisjunction(query)) {
            for (const auto& row : fulltext::ranked(db, "unit_fts", query, {2.0, 1.0}, limit))
                hits.push_back({row.rowid, row.score});
            return hits;
        }
        for (const auto& row : db.fetchAll(
                 "SELECT rowid, bm25(unit_fts, 2.0, 1.0) AS rank FROM unit_fts WHERE unit_fts MATCH ?\n"
                 "ORDER BY rank LIMIT ?",
                 {query, std::max(limit, 0)})) {
            hits.push_back({row.get<std::int64_t>("rowid"), -row.get<double>("rank")});
        }
        return hits;
    });
}

IndexStore::DocumentFrequencies IndexStore::documentFrequencies(const std::vector<std::string>& words,
                                                                const CountCeiling& ceiling) {
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const auto& word : words) {
        if (seen.insert(word).second) distinct.push_back(word);
    }

    // The first term of each word and how many terms it makes, from the same tokenizer as the index's
    // full-text table.
    struct Terms {
        std::string first;
        std::int64_t count = 0;
    };
    std::unordered_map<std::string, Terms> terms;
    if (!distinct.empty()) {
        stemmer_->write([&](db::Connection& db) {
            db.execute("DELETE FROM stem");
            auto insert = db.prepare("INSERT INTO stem (rowid, word) VALUES (?, ?)");
            for (std::size_t i = 0; i < distinct.size(); ++i)
                insert.execute({static_cast<std::int64_t>(i + 1), distinct[i]});
            for (const auto& row : db.fetchAll("SELECT term, doc, offset FROM stem_terms")) {
                auto position = row.get<std::int64_t>("doc");
                if (position < 1 || position > static_cast<std::int64_t>(distinct.size())) continue;
                Terms& made = terms[distinct[static_cast<std::size_t>(position - 1)]];
                ++made.count;
                if (row.get<std::int64_t>("offset") == 0) made.first = row.get<std::string>("term");
            }
        });
    }

    return pool_->read([&](db::Connection& db) {
        // Taken before the read sees the file, so that a commit between the two can only make the counts
        // kept under this version look older than they are.
        const std::int64_t version = db.fetchOne("PRAGMA data_version")->get<std::int64_t>(0);
        DocumentFrequencies result;
        result.total = unitCount(db);
        if (terms.empty()) return result;
        // Counting stops one past the ceiling; -1 is SQLite's "no limit".
        const std::int64_t limit = ceiling ? std::max<std::int64_t>(ceiling(result.total), 0) + 1 : -1;
        TermCounts& kept = termCounts(db, version, limit);

        // A word of one term is counted by matching its phrase, which reads no more of the term's list of
        // units than the limit; the vocabulary table would read all of it. A word of several terms, or
        // with a NUL that would cut its phrase short, counts its first term in the vocabulary.
        std::unordered_map<std::string, std::int64_t> documents;
        std::vector<std::string> vocabularyTerms;
        std::unordered_set<std::string> seenTerms;
        auto count =
            db.prepare("SELECT count(*) FROM (SELECT rowid FROM unit_fts WHERE unit_fts MATCH ? LIMIT ?)");
        for (const auto& [word, made] : terms) {
            if (!seenTerms.insert(made.first).second) continue;
            if (const auto found = kept.documents.find(made.first); found != kept.documents.end()) {
                documents[made.first] = found->second;
            } else if (made.count == 1 && word.find('\0') == std::string::npos) {
                if (auto row = count.fetchOne({phrase(word), limit}))
                    documents[made.first] = row->get<std::int64_t>(0);
            } else {
                vocabularyTerms.push_back(made.first);
            }
        }
        for (std::size_t start = 0; start < vocabularyTerms.size(); start += vocabularyBatch) {
            const std::size_t n = std::min(vocabularyBatch, vocabularyTerms.size() - start);
            std::string sql = "SELECT term, doc FROM unit_vocab WHERE term IN (";
            db::Arguments arguments;
            for (std::size_t i = 0; i < n; ++i) {
                sql += i ? ",?" : "?";
                arguments.emplace_back(vocabularyTerms[start + i]);
            }
            for (const auto& row : db.fetchAll(sql + ")", arguments)) {
                const auto doc = row.get<std::int64_t>("doc");
                documents[row.get<std::string>("term")] = limit < 0 ? doc : std::min(doc, limit);
            }
        }
        for (const std::string& term : seenTerms) {
            const auto found = documents.find(term);
            kept.documents[term] = found == documents.end() ? 0 : found->second;
        }
        for (const auto& [word, made] : terms) {
            if (auto found = documents.find(made.first); found != documents.end() && found->second > 0)
                result.counts[word] = found->second;
        }
        return result;
    });
}

IndexStore::TermCounts& IndexStore::termCounts(const db::Connection& db, std::int64_t version,
                                               std::int64_t limit) {
    TermCounts* counts = nullptr;
    {
        std::lock_guard lock(termCountsMutex_);
        counts = &termCounts_[&db];
    }
    if (counts->version != version || counts->limit != limit || counts->documents.size() > keptTermCounts)
        *counts = TermCounts{version, limit, {}};
    return *counts;
}

}  // namespace nimbret
