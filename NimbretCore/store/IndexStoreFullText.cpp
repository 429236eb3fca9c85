// Full-text search and document frequencies of the index store.

#include <algorithm>
#include <unordered_set>

#include "NimbretCore/store/IndexStore.h"

namespace nimbret {

namespace {
// Bound terms per vocabulary lookup.
constexpr std::size_t vocabularyBatch = 400;
}  // namespace

std::vector<IndexStore::TextHit> IndexStore::fullText(const std::string& query, int limit) {
    if (query.empty()) return {};
    return pool_->read([&](db::Connection& db) {
        std::vector<TextHit> hits;
        for (const auto& row : db.fetchAll(
                 "SELECT rowid, bm25(unit_fts, 2.0, 1.0) AS rank FROM unit_fts WHERE unit_fts MATCH ?\n"
                 "ORDER BY rank LIMIT ?",
                 {query, std::max(limit, 0)})) {
            hits.push_back({row.get<std::int64_t>("rowid"), -row.get<double>("rank")});
        }
        return hits;
    });
}

IndexStore::DocumentFrequencies IndexStore::documentFrequencies(const std::vector<std::string>& words) {
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const auto& word : words) {
        if (seen.insert(word).second) distinct.push_back(word);
    }

    // The term of each word, from the same tokenizer as the index's full-text table.
    std::unordered_map<std::string, std::string> terms;
    if (!distinct.empty()) {
        stemmer_->write([&](db::Connection& db) {
            db.execute("DELETE FROM stem");
            auto insert = db.prepare("INSERT INTO stem (rowid, word) VALUES (?, ?)");
            for (std::size_t i = 0; i < distinct.size(); ++i)
                insert.execute({static_cast<std::int64_t>(i + 1), distinct[i]});
            for (const auto& row : db.fetchAll("SELECT term, doc FROM stem_terms WHERE offset = 0")) {
                auto position = row.get<std::int64_t>("doc");
                if (position < 1 || position > static_cast<std::int64_t>(distinct.size())) continue;
                terms[distinct[static_cast<std::size_t>(position - 1)]] = row.get<std::string>("term");
            }
        });
    }

    return pool_->read([&](db::Connection& db) {
        DocumentFrequencies result;
        if (auto row = db.fetchOne("SELECT count(*) FROM unit"))
            result.total = row->optional<std::int64_t>(0).value_or(0);
        if (terms.empty()) return result;

        std::vector<std::string> distinctTerms;
        std::unordered_set<std::string> seenTerms;
        for (const auto& [word, term] : terms) {
            if (seenTerms.insert(term).second) distinctTerms.push_back(term);
        }
        std::unordered_map<std::string, std::int64_t> documents;
        for (std::size_t start = 0; start < distinctTerms.size(); start += vocabularyBatch) {
            const std::size_t count = std::min(vocabularyBatch, distinctTerms.size() - start);
            std::string sql = "SELECT term, doc FROM unit_vocab WHERE term IN (";
            db::Arguments arguments;
            for (std::size_t i = 0; i < count; ++i) {
                sql += i ? ",?" : "?";
                arguments.emplace_back(distinctTerms[start + i]);
            }
            for (const auto& row : db.fetchAll(sql + ")", arguments)) {
                documents[row.get<std::string>("term")] = row.get<std::int64_t>("doc");
            }
        }
        for (const auto& [word, term] : terms) {
            if (auto found = documents.find(term); found != documents.end())
                result.counts[word] = found->second;
        }
        return result;
    });
}

}  // namespace nimbret
