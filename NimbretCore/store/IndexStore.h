#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/Unit.h"
#include "NimbretCore/store/IndexCounts.h"
#include "NimbretCore/store/SourceStatus.h"
#include "platform/database/DatabasePool.h"
#include "platform/database/DatabaseQueue.h"
#include "platform/database/Migrator.h"
#include "platform/foundation/Hash.h"
#include "platform/foundation/URL.h"

namespace nimbret {

class VectorIndex;

// The facade of the index database "index.sqlite": items with their states and signatures, units with their
// half-precision vectors and full-text rows, counters and meta values.
//
// Every operation is synchronous, throws the SQL layer's DatabaseError when a statement fails, and runs as
// exactly one read or one write transaction on the store's pool, so a failed write changes nothing. The four
// static statement bodies that take a connection run inside a transaction their caller opened on `pool()`.
// Safe for concurrent use by multiple threads: reads run concurrently, writes one after the other.
class IndexStore {
  public:
    // The result of `record`.
    struct Recorded {
        std::int64_t id;
        bool needsIndexing;
        bool operator==(const Recorded&) const = default;
    };
    // A unit with its single-precision vector.
    struct UnitVector {
        Unit unit;
        std::vector<float> vector;
    };
    // The result of `replaceUnits`: the units as stored (with their new identifiers) and the identifiers of
    // the units they replaced.
    struct Replacement {
        std::vector<Unit> added;
        std::vector<std::int64_t> removed;
    };
    struct ItemSignature {
        Item item;
        std::string signature;
    };
    struct IDSignature {
        std::int64_t id;
        std::string signature;
        bool operator==(const IDSignature&) const = default;
    };
    // A candidate of recall: an item and one of its units, as recall last saw them.
    struct ItemUnit {
        Item item;
        Unit unit;
    };

    // One full-text result.
    struct TextHit {
        std::int64_t unitID;  // the full-text row id, which is the unit's identifier
        double score;         // the negated BM25 rank: larger is better
        bool operator==(const TextHit&) const = default;
    };
    // The result of `documentFrequencies`.
    struct DocumentFrequencies {
        std::unordered_map<std::string, std::int64_t> counts;  // word to number of units holding its term
        std::int64_t total = 0;                                // number of units
    };

    // Opens the store on the database file `url` (a file URL) and creates the private in-memory stemming
    // database beside it.
    // - readOnly false: creates the folder (0700, with intermediate folders) when missing, opens or creates
    //   the file, applies the migrations not yet applied, then makes the file and its "-wal" and "-shm"
    //   companions owner read-write only and excludes them from backups (failures of this last step are
    //   ignored).
    // - readOnly true: opens an existing file for reading only; creates nothing but empty "-wal" and "-shm"
    //   companions (0600) beside an existing file that lacks them, which a read-only reader of a WAL file
    //   needs. A missing file fails.
    // Throws the file system's error or DatabaseError; no store exists then.
    IndexStore(URL url, bool readOnly = false);
    IndexStore(const IndexStore&) = delete;
    IndexStore& operator=(const IndexStore&) = delete;

    const URL& url() const { return url_; }
    db::DatabasePool& pool() { return *pool_; }
    // Whether the counter tables exist and are maintained (always after a read-write open).
    bool hasStatusCounts() const { return hasStatusCounts_; }

    // The five schema migrations "v1", "v2", "v3-messages", "v4-pending-order", "v5-status-counts", in order.
    static db::Migrator migrator();

    // ---- Items ----

    // Records a scanned item under `signature`: inserts a new path in state waiting; for a known path updates
    // its fields and signature, keeps its state when the signature is unchanged and sends it back to waiting
    // otherwise, and never lowers its last-used time. `needsIndexing` is true for a new path or a changed
    // signature, and otherwise exactly when the item is still waiting. Throws the JSON encoder's error for an
    // unencodable message reference, before anything is written.
    Recorded record(const Item& item, const std::string& signature);
    // Waiting items, non-images before images, newest modification first; at most `limit` (none below 1).
    std::vector<Item> pending(int limit);
    std::unordered_map<std::int64_t, Item> items(std::span<const std::int64_t> ids);
    std::optional<Item> item(const std::string& path);
    // The item `id` with its signature, when it is waiting.
    std::optional<ItemSignature> waitingItem(std::int64_t id);
    static std::optional<std::string> selectWaitingSignature(db::Connection& db, std::int64_t itemID);
    std::unordered_map<std::string, std::int64_t> paths(ItemSource source);
    static std::unordered_map<std::string, IDSignature> selectSignatures(db::Connection& db,
                                                                         ItemSource source);
    // The message item of chat-database row `rowID` and its photo items ("messages:<rowID>:photo:...").
    static std::unordered_map<std::string, IDSignature> selectMessageSignatures(db::Connection& db,
                                                                                std::int64_t rowID);
    // File items under the folders (all file items when `folders` is absent), by path. A trailing "/" of a
    // folder makes no difference; overlapping folders give each item once.
    std::unordered_map<std::string, ItemSignature> fileItems(
        const std::optional<std::vector<std::string>>& folders = std::nullopt);
    std::vector<std::int64_t> itemIDs(ItemSource source);
    // The items of any source whose path lies under each folder, folder by folder (an item under two listed
    // folders is listed twice).
    std::vector<std::int64_t> itemIDs(const std::vector<std::string>& folders);
    std::vector<std::int64_t> itemIDs(const std::set<ItemKind>& kinds);
    std::unordered_set<std::int64_t> neverShown();

    // Deletes the items with their units and full-text rows, 500 identifiers per statement, and returns the
    // removed units' identifiers (for the caller to take out of the vector index).
    std::vector<std::int64_t> remove(std::span<const std::int64_t> itemIDs);
    // Deletes every unit, item and full-text row; meta values and counter rows stay.
    void removeAll();
    // Marks the item unreadable, unless `signature` is given and differs from the stored one.
    void markFailed(std::int64_t itemID, const std::optional<std::string>& signature);
    // Sends every unreadable item back to waiting.
    void retryFailed();
    // Sends the message items of these chat-database rows, and their photo items, back to waiting.
    static void requeueMessages(db::Connection& db, std::span<const std::int64_t> rowIDs);
    // Raises the last-used time of the item at `path` to `at`; never lowers it. An unknown path is ignored.
    void touch(const std::string& path, Date at);
    void setNeverShow(std::int64_t itemID, bool neverShow);

    // ---- Units and vectors ----

    // Replaces the units of `itemID` and marks it indexed, in one write. With `signature`, nothing happens
    // (two empty lists) unless the item is still waiting under that signature. Every text unit gets a
    // full-text row titled `title`; an image unit gets one too, unless a text unit of the list has the same
    // locator and text. Vectors are stored as half precision. Fails (changing nothing) when `itemID` names no
    // item and `units` is not empty.
    Replacement replaceUnits(std::int64_t itemID, const std::string& title,
                             const std::vector<UnitVector>& units,
                             const std::optional<std::string>& signature);
    std::unordered_map<std::int64_t, Unit> units(std::span<const std::int64_t> ids);
    // The item's units with their vectors, by identifier.
    std::vector<UnitVector> units(std::int64_t itemID);
    std::unordered_map<std::int64_t, std::vector<float>> vectors(std::span<const std::int64_t> unitIDs);
    // The unit identifiers of the pairs whose unit is stored unchanged and whose item is stored unchanged
    // (its last-used time aside), indexed and not hidden.
    std::unordered_set<std::int64_t> visibleUnits(const std::vector<ItemUnit>& pairs);
    // Adds every stored vector of `index.dimension()` values to `index`, stepping through the rows one at a
    // time; vectors of another length are skipped.
    void loadVectors(VectorIndex& index);
    // "<units>/<largest unit id>/<indexed items>/<total modified>/<total size>": changes whenever units come
    // or go or indexed items change.
    std::string contentStamp();

    // ---- Full text ----

    // The units matching the FTS5 query expression `query` (bound as a parameter, never part of the SQL),
    // best first by BM25 with the title weighing twice the text; at most `limit` (none below 1). The empty
    // query gives nothing without reading. An expression FTS5 rejects throws DatabaseError. A disjunction
    // of phrases, the form recall searches with, is ranked in one pass over its matches, with the scores
    // and the order of FTS5's bm25() (fulltext::ranked).
    std::vector<TextHit> fullText(const std::string& query, int limit);
    // Given the number of all units, the count from which on a word's exact count does not matter.
    using CountCeiling = std::function<std::int64_t(std::int64_t total)>;
    // For each word, the number of units holding the term the full-text tokenizer makes of it (case folded,
    // diacritics removed, stemmed; the first term of a word it splits), and the number of all units. With
    // `ceiling`, a count above ceiling(total) (taken as 0 when negative) is given as ceiling(total) + 1,
    // which spares reading the whole list of units of a common term. Words whose term no unit holds, or
    // that make no term, are absent from `counts`. A term's count is read again only once something was
    // committed to the file since it was read. Concurrent calls take the stemming database in turn.
    DocumentFrequencies documentFrequencies(const std::vector<std::string>& words,
                                            const CountCeiling& ceiling = {});

    // ---- Counts and meta values ----

    IndexCounts counts();
    // Three entries, for the sources file, notes and messages in that order. `lastChecked` comes from the
    // meta value "checked_" + the source's raw value, when it is a decimal number of Unix seconds.
    std::vector<SourceStatus> sourceStatuses();
    std::optional<std::string> meta(const std::string& key);
    // Inserts the key or replaces its value.
    void setMeta(const std::string& key, const std::string& value);

  private:
    void openReadWrite();
    void openReadOnly();
    // The number of all units, from the count the triggers keep where the file has it.
    std::int64_t unitCount(db::Connection& db) const;

    URL url_;
    std::unique_ptr<db::DatabasePool> pool_;
    bool hasStatusCounts_ = false;
    std::unique_ptr<db::DatabaseQueue> stemmer_;  // the private in-memory stemming database

    // Document counts of terms, cut at `limit` (-1: not cut), as one reader connection read them while its
    // data_version was `version`: SQLite changes that value when another connection commits, and readers
    // never commit, so the counts stand until the file changes.
    struct TermCounts {
        std::int64_t version = -1;
        std::int64_t limit = 0;
        std::unordered_map<std::string, std::int64_t> documents;
    };
    // The counts kept for `db`, emptied first unless they were read at `version` with `limit`. Only the
    // holder of the connection may use them.
    TermCounts& termCounts(const db::Connection& db, std::int64_t version, std::int64_t limit);
    std::mutex termCountsMutex_;
    std::unordered_map<const db::Connection*, TermCounts> termCounts_;  // guarded by termCountsMutex_
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::IndexStore::TextHit> {
    std::size_t operator()(const nimbret::IndexStore::TextHit& hit) const noexcept {
        // std::hash<double> gives 0.0 and -0.0 the same hash, as their equality requires.
        return nimbret::hashValues(hit.unitID, hit.score);
    }
};
