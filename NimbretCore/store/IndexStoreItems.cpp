// The item and unit operations of the index store.

#include <algorithm>
#include <unordered_map>

#include "NimbretCore/store/HalfPrecision.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/IndexStoreSQL.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/foundation/DecimalText.h"

namespace nimbret {

namespace {

using db::Arguments;
using db::Blob;
using db::Connection;
using db::Row;

// Bounds the length of the identifier list in one removal statement; 1200 items go in lists of
// 500, 500 and 200.
constexpr std::size_t removalBatch = 500;

// "IN (1,2,3)" for a list of identifiers. They are integers formatted here, never outside text.
std::string idList(std::span<const std::int64_t> ids) {
    std::string text = "(";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(ids[i]);
    }
    return text + ")";
}

// Builds one "?" per value, so 3 gives "?,?,?". The caller must bind exactly as many arguments, in
// the same order.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i ? ",?" : "?";
    return text;
}

// The bounds of "path >= ? AND path < ?" that hold exactly the paths below `folder` (with or without its
// trailing "/"): under binary ordering, the paths that begin with folder + "/", as "0" follows "/".
Arguments pathsBelow(std::string folder) {
    // One trailing slash is dropped so that both spellings give the same bounds. For "/a/b" they
    // are "/a/b/" and "/a/b0": "/a/b/c.txt" lies between them, while "/a/bc" and the folder "/a/b"
    // itself do not.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return {folder + "/", folder + "0"};
}

// The reference is stored as the bytes of its JSON text, and an item without one stores NULL.
// itemFromRow is the reverse.
db::DatabaseValue messageValue(const Item& item) {
    if (!item.message) return nullptr;
    std::string text = json::encodeText(*item.message);
    return Blob(text.begin(), text.end());
}

// Expects the full set of item columns apart from message, which may be left out of the select. A
// source or kind that is not recognized falls back to file or document, so one odd row does not
// fail a whole listing.
Item itemFromRow(const Row& row) {
    Item item;
    item.id = row.get<std::int64_t>("id");
    item.source = itemSource(row.get<std::string>("source")).value_or(ItemSource::file);
    item.path = row.get<std::string>("path");
    item.kind = itemKind(row.get<std::string>("kind")).value_or(ItemKind::document);
    item.title = row.get<std::string>("title");
    item.size = row.get<std::int64_t>("size");
    item.created = Date::fromUnixSeconds(row.get<double>("created"));
    item.modified = Date::fromUnixSeconds(row.get<double>("modified"));
    // Zero means "never used" as much as NULL does, because updateRow writes 0 when neither the
    // row nor the scanned item has a last use.
    if (auto lastUsed = row.optional<double>("last_used"); lastUsed && *lastUsed > 0) {
        item.lastUsed = Date::fromUnixSeconds(*lastUsed);
    }
    item.metadataOnly = row.get<bool>("metadata_only");
    if (row.hasColumn("message") && !row.isNull("message")) {
        try {
            item.message = json::decodeText<MessageReference>(row.get<std::string>("message"));
        } catch (const json::DecodingError&) {
            // A reference that does not decode reads as absent.
        }
    }
    return item;
}

// Leaves the vector out, so queries that need only the unit can skip that column. An unknown kind
// reads as text, and the locator is rebuilt from the storage key that replaceUnits wrote.
Unit unitFromRow(const Row& row) {
    Unit unit;
    unit.id = row.get<std::int64_t>("id");
    unit.itemID = row.get<std::int64_t>("item_id");
    unit.kind = unitKind(row.get<std::int64_t>("kind")).value_or(UnitKind::text);
    unit.locator = Locator::fromStorageKey(row.get<std::string>("locator"));
    unit.text = row.get<std::string>("text");
    return unit;
}

// Vectors are stored as half-precision numbers of two bytes and widened to floats here. The usual
// blob is read where it lies in the row; a value held in another form goes through the row's own
// conversion.
std::vector<float> vectorFromRow(const Row& row) {
    const auto& value = row.value("vector");
    if (auto bytes = std::get_if<Blob>(&value.storage())) return floatsFromHalves(halvesFromBytes(*bytes));
    return floatsFromHalves(halvesFromBytes(row.get<Blob>("vector")));
}

// Keys the rows by path and expects the columns id, path and signature. emplace would keep the
// first row of a repeated path, but the upsert on path already relies on paths being unique.
std::unordered_map<std::string, IndexStore::IDSignature> signaturesByPath(std::vector<Row> rows) {
    std::unordered_map<std::string, IndexStore::IDSignature> out;
    for (const auto& row : rows) {
        out.emplace(row.get<std::string>("path"),
                    IndexStore::IDSignature{row.get<std::int64_t>("id"), row.get<std::string>("signature")});
    }
    return out;
}

std::vector<std::int64_t> ids(const std::vector<Row>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.get<std::int64_t>("id"));
    return out;
}

// The fields of an item that recall's candidates must still match; the last-used time may have moved.
bool sameForDisplay(const Item& a, const Item& b) {
    return a.path == b.path && a.source == b.source && a.kind == b.kind && a.title == b.title &&
           a.created == b.created && a.modified == b.modified && a.size == b.size && a.message == b.message &&
           a.metadataOnly == b.metadataOnly;
}

// "INSERT ... ON CONFLICT (path) DO NOTHING RETURNING id": it leaves a known path alone and gives the
// identifier of a new one.
constexpr const char* insertSQL =
    "INSERT INTO item (source, path, kind, title, size, created, modified, last_used, metadata_only, "
    "signature, message)\nVALUES (?,?,?,?,?,?,?,?,?,?,?)\nON CONFLICT (path) DO NOTHING RETURNING id";

// The order here must match the column list of insertSQL, since values are bound by position. A
// column added there needs its value at the same place here.
void appendInsertValues(Arguments& arguments, const Item& item, const std::string& signature,
                        const db::DatabaseValue& message) {
    // Kept optional so that an item without a last use binds NULL and not a time of 0.
    std::optional<double> lastUsed;
    if (item.lastUsed) lastUsed = item.lastUsed->unixSeconds();
    arguments.emplace_back(std::string(rawValue(item.source)));
    arguments.emplace_back(item.path);
    arguments.emplace_back(std::string(rawValue(item.kind)));
    arguments.emplace_back(item.title);
    arguments.emplace_back(item.size);
    arguments.emplace_back(item.created.unixSeconds());
    arguments.emplace_back(item.modified.unixSeconds());
    arguments.emplace_back(lastUsed);
    arguments.emplace_back(item.metadataOnly);
    arguments.emplace_back(signature);
    arguments.push_back(message);
}

// Updates the row of a known path with a scanned item: its fields and signature, its state kept when the
// signature is the same and waiting otherwise, its last use never lowered.
IndexStore::Recorded updateRow(Connection& db, const Item& item, const std::string& signature,
                               const db::DatabaseValue& message) {
    // The row must exist: this runs only after the insert met a conflict on this path, within the
    // same write, so value() has a row to return.
    const Row existing =
        db.cached("SELECT id, signature, state FROM item WHERE path = ?").fetchOne({item.path}).value();
    const std::int64_t id = existing.get<std::int64_t>("id");
    // The signature decides whether the content counts as changed. Title, times and the other
    // fields are rewritten either way, but source and never_show are not in the update and keep
    // their values.
    const bool same = existing.get<std::string>("signature") == signature;
    const std::int64_t state = existing.get<std::int64_t>("state");
    // Zero is the neutral value for max() in the update: a stored 500 stays 500 when the scanned
    // item has no last use, and a scanned 700 raises it.
    const double lastUsed = item.lastUsed ? item.lastUsed->unixSeconds() : 0.0;
    db.cached(
          "UPDATE item SET title = ?, kind = ?, size = ?, created = ?, modified = ?, metadata_only = ?,\n"
          "    message = ?, signature = ?, last_used = max(coalesce(last_used, 0), ?),\n"
          "    state = CASE WHEN ? THEN state ELSE ? END\n"
          "WHERE id = ?")
        .execute({item.title, std::string(rawValue(item.kind)), item.size, item.created.unixSeconds(),
                  item.modified.unixSeconds(), item.metadataOnly, message, signature, lastUsed, same,
                  rawValue(ItemState::waiting), id});
    // The flag tells whether the item still needs indexing. An indexed item with an unchanged
    // signature gives false, and so does an unreadable one; a new signature, or a row already
    // waiting, gives true.
    return {id, !same || state == rawValue(ItemState::waiting)};
}

// Records one item inside the caller's write: its insert, or the update of the row its path has. An
// unencodable message reference fails before either; each is one changing statement, which SQLite undoes
// whole when it fails, so a failed item leaves nothing of itself.
IndexStore::Recorded recordOne(Connection& db, const Item& item, const std::string& signature) {
    const db::DatabaseValue message = messageValue(item);
    Arguments arguments;
    appendInsertValues(arguments, item, signature, message);
    // A returned row means the path was new, and its item is reported as needing work. DO NOTHING
    // returns no row, which sends a known path on to updateRow.
    if (auto inserted = db.cached(insertSQL).fetchOne(arguments))
        return {inserted->get<std::int64_t>(0), true};
    return updateRow(db, item, signature, message);
}

}  // namespace

// Opens a write for a single item. The result carries the row's identifier and whether the item
// awaits indexing.
IndexStore::Recorded IndexStore::record(const Item& item, const std::string& signature) {
    return pool_->write([&](Connection& db) { return recordOne(db, item, signature); });
}

// Lists waiting items in the order they should be worked on: the picturesLast expression sorts
// first, then the most recently modified lead. Listing does not claim an item, so it is returned
// again until its state changes.
std::vector<Item> IndexStore::pending(int limit) {
    return pool_->read([&](Connection& db) {
        std::vector<Item> out;
        // SQLite takes a negative LIMIT as no limit at all, so a negative argument is raised to 0
        // and gives an empty list.
        for (const auto& row :
             db.fetchAll("SELECT * FROM item WHERE state = " + sql::literal(ItemState::waiting) +
                             "\nORDER BY " + sql::picturesLast() + ", modified DESC\nLIMIT ?",
                         {std::max(limit, 0)})) {
            out.push_back(itemFromRow(row));
        }
        return out;
    });
}

// An identifier without a row has no entry in the result, so callers must look up and not assume.
// Repeated identifiers in the list still match their row once.
std::unordered_map<std::int64_t, Item> IndexStore::items(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::int64_t, Item> out;
        for (const auto& row : db.fetchAll("SELECT * FROM item WHERE id IN " + idList(ids))) {
            Item item = itemFromRow(row);
            out.emplace(item.id, std::move(item));
        }
        return out;
    });
}

std::optional<Item> IndexStore::item(const std::string& path) {
    return pool_->read([&](Connection& db) -> std::optional<Item> {
        auto row = db.fetchOne("SELECT * FROM item WHERE path = ?", {path});
        if (!row) return std::nullopt;
        return itemFromRow(*row);
    });
}

// Gives the item together with the signature it had when read. Passing that signature on to
// replaceUnits or markFailed lets them leave the item alone if it was recorded anew in the
// meantime. An item that is no longer waiting gives nullopt.
std::optional<IndexStore::ItemSignature> IndexStore::waitingItem(std::int64_t id) {
    return pool_->read([&](Connection& db) -> std::optional<ItemSignature> {
        auto row = db.fetchOne(
            "SELECT * FROM item WHERE id = ? AND state = " + sql::literal(ItemState::waiting), {id});
        if (!row) return std::nullopt;
        return ItemSignature{itemFromRow(*row), row->get<std::string>("signature")};
    });
}

// Works on the caller's connection, so that replaceUnits can check and replace within one write. A
// missing item and one in another state both give nullopt.
std::optional<std::string> IndexStore::selectWaitingSignature(Connection& db, std::int64_t itemID) {
    auto row = db.fetchOne(
        "SELECT signature FROM item WHERE id = ? AND state = " + sql::literal(ItemState::waiting), {itemID});
    if (!row) return std::nullopt;
    return row->get<std::string>("signature");
}

std::unordered_map<std::string, std::int64_t> IndexStore::paths(ItemSource source) {
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::string, std::int64_t> out;
        for (const auto& row :
             db.fetchAll("SELECT id, path FROM item WHERE source = ?", {std::string(rawValue(source))})) {
            out.emplace(row.get<std::string>("path"), row.get<std::int64_t>("id"));
        }
        return out;
    });
}

// Takes an open connection, so the signatures can be read in the same read or write as the
// caller's other statements.
std::unordered_map<std::string, IndexStore::IDSignature> IndexStore::selectSignatures(Connection& db,
                                                                                      ItemSource source) {
    return signaturesByPath(db.fetchAll("SELECT id, path, signature FROM item WHERE source = ?",
                                        {std::string(rawValue(source))}));
}

// Finds the item of one message row and the items of its photos, whose paths continue the
// message's path with ":photo:". The literal tail before the star keeps a path that merely begins
// with the same digits from matching.
std::unordered_map<std::string, IndexStore::IDSignature> IndexStore::selectMessageSignatures(
    Connection& db, std::int64_t rowID) {
    const std::string path = messagesPath(rowID);
    return signaturesByPath(db.fetchAll(
        "SELECT id, path, signature FROM item WHERE source = " + sql::literal(ItemSource::messages) +
            " AND (path = ? OR path GLOB ?)",
        {path, path + ":photo:*"}));
}

// No folder list means every file item, while an empty list gives an empty map. Folders may
// overlap: an item found twice is stored under its path once.
std::unordered_map<std::string, IndexStore::ItemSignature> IndexStore::fileItems(
    const std::optional<std::vector<std::string>>& folders) {
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::string, ItemSignature> out;
        // A full scan reads every file item: one row at a time, in place, with no list of rows between.
        auto collect = [&](db::Cursor cursor) {
            while (cursor.next()) {
                const Row& row = cursor.row();
                Item item = itemFromRow(row);
                // The path is copied before the item is moved into the map's value; taking the key
                // from the item in the same call could read it after the move.
                std::string path = item.path;
                out.insert_or_assign(std::move(path),
                                     ItemSignature{std::move(item), row.get<std::string>("signature")});
            }
        };
        const std::string files = "SELECT * FROM item WHERE source = " + sql::literal(ItemSource::file);
        if (!folders) {
            collect(db.cursor(files));
            return out;
        }
        for (const std::string& folder : *folders)
            collect(db.cursor(files + " AND path >= ? AND path < ?", pathsBelow(folder)));
        return out;
    });
}

std::vector<std::int64_t> IndexStore::itemIDs(ItemSource source) {
    return pool_->read([&](Connection& db) {
        return ids(db.fetchAll("SELECT id FROM item WHERE source = ?", {std::string(rawValue(source))}));
    });
}

// Matches by path alone, whatever the item's source. The results of the folders are joined without
// removing repeats, so "/a" and "/a/b" together give an item below "/a/b" twice.
std::vector<std::int64_t> IndexStore::itemIDs(const std::vector<std::string>& folders) {
    if (folders.empty()) return {};
    return pool_->read([&](Connection& db) {
        std::vector<std::int64_t> out;
        auto statement = db.prepare("SELECT id FROM item WHERE path >= ? AND path < ?");
        for (const std::string& folder : folders) {
            auto found = ids(statement.fetchAll(pathsBelow(folder)));
            out.insert(out.end(), found.begin(), found.end());
        }
        return out;
    });
}

// No kinds gives no items and skips the query. The set holds each kind once, so its size is both
// the number of placeholders and the number of bound values.
std::vector<std::int64_t> IndexStore::itemIDs(const std::set<ItemKind>& kinds) {
    if (kinds.empty()) return {};
    Arguments arguments;
    for (ItemKind kind : kinds) arguments.emplace_back(std::string(rawValue(kind)));
    return pool_->read([&](Connection& db) {
        return ids(
            db.fetchAll("SELECT id FROM item WHERE kind IN (" + placeholders(kinds.size()) + ")", arguments));
    });
}

// Gives the identifiers as a set, for quick membership tests on results. setNeverShow is what
// changes the flag.
std::unordered_set<std::int64_t> IndexStore::neverShown() {
    return pool_->read([](Connection& db) {
        // The partial index "item_never_show" serves this statement only while it repeats the literal 1.
        auto found = ids(db.fetchAll("SELECT id FROM item WHERE never_show = 1"));
        return std::unordered_set<std::int64_t>(found.begin(), found.end());
    });
}

// Deletes the items and returns the identifiers of the units they had, so that a caller can drop
// the same units from whatever it keeps outside the database, such as a vector index.
std::vector<std::int64_t> IndexStore::remove(std::span<const std::int64_t> itemIDs) {
    if (itemIDs.empty()) return {};
    return pool_->write([&](Connection& db) {
        std::vector<std::int64_t> removed;
        for (std::size_t start = 0; start < itemIDs.size(); start += removalBatch) {
            auto batch = idList(itemIDs.subspan(start, std::min(removalBatch, itemIDs.size() - start)));
            // The unit identifiers are read before the items go, since they are found through the
            // item they belong to.
            auto units = ids(db.fetchAll("SELECT id FROM unit WHERE item_id IN " + batch));
            removed.insert(removed.end(), units.begin(), units.end());
            db.execute("DELETE FROM item WHERE id IN " + batch);
        }
        return removed;
    });
}

// Empties units, items and the full-text table. The meta values are not touched, so times such as
// the last check of a source remain.
void IndexStore::removeAll() {
    pool_->write(
        [](Connection& db) { db.execute("DELETE FROM unit; DELETE FROM item; DELETE FROM unit_fts;"); });
}

// With a signature, the item is marked only if it still has that one: after a reading of "s1"
// fails, a row that now holds "s2" keeps its state. Without a signature the mark is unconditional.
// The signature is bound twice, once for the NULL test and once for the comparison.
void IndexStore::markFailed(std::int64_t itemID, const std::optional<std::string>& signature) {
    pool_->write([&](Connection& db) {
        db.execute("UPDATE item SET state = " + sql::literal(ItemState::unreadable) +
                       " WHERE id = ? AND (? IS NULL OR signature = ?)",
                   {itemID, signature, signature});
    });
}

// Puts unreadable items back among those that pending returns. Their signatures stay as they were,
// so the retry does not depend on a change to the content.
void IndexStore::retryFailed() {
    pool_->write([](Connection& db) {
        db.execute("UPDATE item SET state = " + sql::literal(ItemState::waiting) +
                   " WHERE state = " + sql::literal(ItemState::unreadable));
    });
}

// Sends messages and their photos back to waiting whatever state they are in, on the caller's
// connection. Signatures are kept; a later record with the same signature leaves the item waiting
// and still reports that it needs work.
void IndexStore::requeueMessages(Connection& db, std::span<const std::int64_t> rowIDs) {
    std::vector<std::int64_t> distinct(rowIDs.begin(), rowIDs.end());
    // std::unique drops only neighbouring repeats, so the list is sorted first: 5, 3, 5 becomes 3,
    // 5, 5 and then 3, 5.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    auto statement = db.prepare("UPDATE item SET state = " + sql::literal(ItemState::waiting) +
                                " WHERE source = " + sql::literal(ItemSource::messages) +
                                " AND (path = ? OR path GLOB ?)");
    for (std::int64_t rowID : distinct) {
        const std::string path = messagesPath(rowID);
        statement.execute({path, path + ":photo:*"});
    }
}

// Moves the last use forward only: with 500 stored, a time of 400 changes nothing. A NULL counts
// as 0, and an unknown path updates no row.
void IndexStore::touch(const std::string& path, Date at) {
    pool_->write([&](Connection& db) {
        db.execute("UPDATE item SET last_used = max(coalesce(last_used, 0), ?) WHERE path = ?",
                   {at.unixSeconds(), path});
    });
}

// Sets or clears the flag that neverShown lists and visibleUnits filters by. The item's state and
// units stay, so clearing it needs no new indexing.
void IndexStore::setNeverShow(std::int64_t itemID, bool neverShow) {
    pool_->write([&](Connection& db) {
        db.execute("UPDATE item SET never_show = ? WHERE id = ?", {neverShow, itemID});
    });
}

// Swaps an item's units for new ones and marks it indexed, all in one write. The result lists the
// removed identifiers and the added units with their new ones, from which a caller can bring its
// own copies up to date. With a signature, the swap happens only while the item is waiting under
// it; otherwise nothing is written and the result is empty.
IndexStore::Replacement IndexStore::replaceUnits(std::int64_t itemID, const std::string& title,
                                                 const std::vector<UnitVector>& units,
                                                 const std::optional<std::string>& signature) {
    return pool_->write([&](Connection& db) -> Replacement {
        if (signature) {
            // Checked in the same write: an item a concurrent `record` sent back to waiting under a new
            // signature keeps its old units.
            auto stored = selectWaitingSignature(db, itemID);
            if (!stored || *stored != *signature) return {};
        }
        Replacement result;
        // Must come before the delete, after which the old identifiers can no longer be found.
        result.removed = ids(db.fetchAll("SELECT id FROM unit WHERE item_id = ?", {itemID}));
        db.execute("DELETE FROM unit WHERE item_id = ?", {itemID});

        // Collected in a pass of its own, because an image may stand before the text unit it
        // repeats. The key pairs place and text, so the same words at another place are not taken
        // for a repeat.
        std::set<std::pair<std::string, std::string>> textKeys;
        for (const auto& entry : units) {
            if (entry.unit.kind == UnitKind::text)
                textKeys.emplace(entry.unit.locator.storageKey(), entry.unit.text);
        }
        auto insertUnit =
            db.prepare("INSERT INTO unit (item_id, kind, locator, text, vector) VALUES (?, ?, ?, ?, ?)");
        auto insertText = db.prepare("INSERT INTO unit_fts (rowid, title, text) VALUES (?, ?, ?)");
        for (const auto& entry : units) {
            const std::string locator = entry.unit.locator.storageKey();
            insertUnit.execute(
                {itemID, rawValue(entry.unit.kind), locator, entry.unit.text, Blob(halfBytes(entry.vector))});
            // Read before the full-text insert, which would replace the last inserted identifier
            // with its own. The full-text row takes this value as its rowid, and that is how a
            // text hit leads back to its unit.
            const std::int64_t id = db.lastInsertedRowID();
            // An image that repeats a text unit at the same place would only count the same words twice.
            bool repeatsText =
                entry.unit.kind == UnitKind::image && textKeys.count({locator, entry.unit.text});
            // A skipped image still has its row and vector in the unit table; it is only missing
            // from the full-text table.
            if (!repeatsText) insertText.execute({id, title, entry.unit.text});
            result.added.push_back(Unit{id, itemID, entry.unit.kind, entry.unit.locator, entry.unit.text});
        }
        // An item without units is marked indexed as well, so it does not come back through
        // pending.
        db.execute("UPDATE item SET state = " + sql::literal(ItemState::indexed) + " WHERE id = ?", {itemID});
        return result;
    });
}

// Gives units without their vectors, keyed by identifier. Identifiers that no longer exist are
// simply missing from the map.
std::unordered_map<std::int64_t, Unit> IndexStore::units(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::int64_t, Unit> out;
        for (const auto& row :
             db.fetchAll("SELECT id, item_id, kind, locator, text FROM unit WHERE id IN " + idList(ids))) {
            Unit unit = unitFromRow(row);
            out.emplace(unit.id, std::move(unit));
        }
        return out;
    });
}

// Gives one item's units with their vectors, in the order of their identifiers. An unknown item
// and one without units both give an empty list.
std::vector<IndexStore::UnitVector> IndexStore::units(std::int64_t itemID) {
    return pool_->read([&](Connection& db) {
        std::vector<UnitVector> out;
        for (const auto& row : db.fetchAll("SELECT * FROM unit WHERE item_id = ? ORDER BY id", {itemID})) {
            out.push_back({unitFromRow(row), vectorFromRow(row)});
        }
        return out;
    });
}

// Reads and widens only the vectors of the units asked for; a unit that is gone has no entry.
std::unordered_map<std::int64_t, std::vector<float>> IndexStore::vectors(
    std::span<const std::int64_t> unitIDs) {
    if (unitIDs.empty()) return {};
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::int64_t, std::vector<float>> out;
        for (const auto& row : db.fetchAll("SELECT id, vector FROM unit WHERE id IN " + idList(unitIDs))) {
            out.emplace(row.get<std::int64_t>("id"), vectorFromRow(row));
        }
        return out;
    });
}

// Checks candidates found earlier against what is stored now. A pair passes when its unit is
// unchanged, its item is indexed and not hidden, and the displayed fields still agree. A changed
// title drops the pair, while a newer last use does not.
std::unordered_set<std::int64_t> IndexStore::visibleUnits(const std::vector<ItemUnit>& pairs) {
    if (pairs.empty()) return {};
    std::vector<std::int64_t> unitIDs, itemIDs;
    for (const auto& pair : pairs) {
        unitIDs.push_back(pair.unit.id);
        itemIDs.push_back(pair.item.id);
    }
    return pool_->read([&](Connection& db) {
        std::unordered_map<std::int64_t, Unit> storedUnits;
        for (const auto& row : db.fetchAll("SELECT id, item_id, kind, locator, text FROM unit WHERE id IN " +
                                           idList(unitIDs))) {
            Unit unit = unitFromRow(row);
            storedUnits.emplace(unit.id, std::move(unit));
        }
        std::unordered_map<std::int64_t, Item> storedItems;
        // Hidden items and those not indexed are left out by the query, so the lookup below treats
        // them like deleted ones.
        for (const auto& row :
             db.fetchAll("SELECT * FROM item WHERE id IN " + idList(itemIDs) +
                         " AND never_show = 0 AND state = " + sql::literal(ItemState::indexed))) {
            Item item = itemFromRow(row);
            storedItems.emplace(item.id, std::move(item));
        }
        std::unordered_set<std::int64_t> visible;
        for (const auto& pair : pairs) {
            auto unit = storedUnits.find(pair.unit.id);
            auto item = storedItems.find(pair.item.id);
            if (unit != storedUnits.end() && unit->second == pair.unit && item != storedItems.end() &&
                sameForDisplay(item->second, pair.item)) {
                visible.insert(pair.unit.id);
            }
        }
        return visible;
    });
}

// Copies the stored vectors into the index. The count for the reservation and the rows come from
// the same read. Entries already in the index are counted too, so the reservation covers both.
void IndexStore::loadVectors(VectorIndex& index) {
    pool_->read([&](Connection& db) {
        // Room for every row up front: growing the storage while loading would copy it over and over.
        index.reserve(index.count() + static_cast<std::size_t>(unitCount(db)));
        auto cursor = db.cursor("SELECT id, kind, vector FROM unit");
        while (cursor.next()) {
            const Row& row = cursor.row();
            // Read the blob in place: the cursor holds one row at a time, and nothing else is copied.
            const auto* bytes = std::get_if<Blob>(&row.value("vector").storage());
            Blob converted;
            // The converted blob lives in a variable outside the condition, because the pointer
            // must stay valid until the halves have been taken from it.
            if (!bytes) bytes = &(converted = row.get<Blob>("vector"));
            // Two bytes make one number, so 512 bytes fit an index of dimension 256. Vectors of
            // another length are passed over and do not stop the load.
            if (bytes->size() / 2 != index.dimension()) continue;
            auto halves = halvesFromBytes(*bytes);
            const UnitKind kind = unitKind(row.get<std::int64_t>("kind")).value_or(UnitKind::text);
            index.upsert(row.get<std::int64_t>("id"), kind, std::span<const std::uint16_t>(halves));
        }
    });
}

// Builds a short text to compare with an earlier one and so notice changed content. Its five parts
// are the unit count, the highest unit identifier, and the count, summed modification times and
// summed sizes of the indexed items. Three units up to identifier 7 in two items begin "3/7/2/".
std::string IndexStore::contentStamp() {
    return pool_->read([](Connection& db) {
        auto units = db.fetchOne("SELECT count(*) AS n, coalesce(max(id), 0) AS last FROM unit");
        // total() gives 0.0 over no rows where sum() would give NULL, so an empty index still has
        // a proper stamp.
        auto items = db.fetchOne(
            "SELECT count(*) AS n, total(modified) AS modified, total(size) AS size FROM item "
            "WHERE state = " +
            sql::literal(ItemState::indexed));
        auto integer = [](const std::optional<Row>& row, const char* column) {
            return row ? row->optional<std::int64_t>(column).value_or(0) : 0;
        };
        auto real = [](const std::optional<Row>& row, const char* column) {
            return row ? row->optional<double>(column).value_or(0) : 0.0;
        };
        return std::to_string(integer(units, "n")) + "/" + std::to_string(integer(units, "last")) + "/" +
               std::to_string(integer(items, "n")) + "/" + decimalText(real(items, "modified")) + "/" +
               decimalText(real(items, "size"));
    });
}

}  // namespace nimbret
