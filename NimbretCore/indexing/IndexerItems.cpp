// The indexing of one item: from its content to units and vectors, with the checks that drop stale work.

#include <algorithm>
#include <chrono>

#include "NimbretCore/indexing/Extractor.h"
#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/Indexer.h"
#include "NimbretCore/indexing/LastUsed.h"
#include "NimbretCore/store/HalfPrecision.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

namespace {

// The texts of an item go to the embedder this many at a time.
constexpr std::size_t documentsPerCall = 8;

double secondsSince(const Clock& clock, ContinuousClock::time_point start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

// Lets go of the indexer's lock for a call that blocks, and takes it again however the call ends.
template <class Lock, class Call>
auto unlocked(Lock& lock, Call&& call) {
    // The caller must hold the lock on entry. What the call uses must be locals or things fit for
    // use without the lock, since other operations may change the guarded state meanwhile.
    lock.unlock();
    // The destructor runs after the result is built and also while an exception unwinds, so a
    // handler around `unlocked` again holds the lock.
    struct Relock {
        Lock& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    return call();
}

// An empty list passes, so an item that yields no units still reaches the write.
bool hasDimension(const std::vector<IndexStore::UnitVector>& units, std::size_t dimension) {
    return std::all_of(units.begin(), units.end(),
                       [&](const IndexStore::UnitVector& unit) { return unit.vector.size() == dimension; });
}

}  // namespace

std::string Indexer::documentTitle(const Item& item) {
    if (item.source != ItemSource::file) return item.title;
    const std::string folder = item.folder();
    // `folder` stays a named local because `name` may view its characters until the title is
    // built.
    std::string_view name = filenames::lastComponent(folder);
    if (name.empty()) name = folder;  // the top of the disk is called "/"
    return item.title + " (" + std::string(name) + ")";
}

void Indexer::indexDocument(const Item& item) {
    Lock lock = state_->acquire();
    indexDocument(lock, item);
}

void Indexer::indexMessages(const std::vector<Item>& items) {
    Lock lock = state_->acquire();
    indexMessages(lock, items);
}

bool Indexer::isWaitingWith(Lock&, std::int64_t itemID, const std::string& signature) {
    auto stored = state_->store()->pool().read(
        [&](db::Connection& db) { return IndexStore::selectWaitingSignature(db, itemID); });
    // An item that no longer waits has no signature here and counts as changed, just like one
    // recorded again with another signature.
    return stored && *stored == signature;
}

void Indexer::indexDocument(Lock& lock, const Item& batchItem) {
    // The batch's copy may be old: everything below works on the row as it is stored now.
    auto stored = state_->store()->waitingItem(batchItem.id);
    if (!stored) return;
    const Item item = stored->item;
    // Taken under the same hold of the lock as the row, before any content is read. Taken later,
    // it could already include a change made during the read, and the comparison in
    // `indexExtraction` would miss it.
    const ContentRevision revision = contentRevision(lock, item.source);

    std::optional<Extraction> extraction;
    switch (item.source) {
        case ItemSource::notes: {
            // The pointer leads into the guarded cache, so it is used only while the lock is held
            // and is looked up afresh after the scan, which refills that cache.
            const NotesReader::Note* note = scans_->cachedNote(lock, item.path);
            if (!note) {
                // The public scan takes the indexer's lock itself, so calling it with the lock
                // held would block. If the scan records the note with a new signature,
                // `indexExtraction` drops this work and the item waits for a later batch.
                unlocked(lock, [&] { return scanNotes(); });
                note = scans_->cachedNote(lock, item.path);
            }
            if (note) extraction = Extractor::extract(note->text, note->title);
            break;
        }
        case ItemSource::messages: {
            // The item is left waiting and not marked, as nothing is known to be wrong with its
            // content.
            if (!state_->settings(lock).messages) return;
            const MessagesReader::Handles handles = scans_->messageHandles(lock);
            extraction = unlocked(lock, [&] { return state_->messagesReader().extraction(item, handles); });
            break;
        }
        case ItemSource::file:
            extraction = unlocked(lock, [&] { return Extractor::extract(item); });
            break;
    }
    // Without a file version the staleness checks rest on the revisions and the stored signature,
    // and without prepared images any pictures are embedded there.
    indexExtraction(lock, item, extraction, stored->signature, revision, nullptr, std::nullopt);
}

void Indexer::indexExtraction(Lock& lock, const Item& item, const std::optional<Extraction>& extraction,
                              const std::string& signature, const ContentRevision& revision,
                              const std::vector<PreparedImageEmbedding>* preparedImages,
                              const std::optional<PhotoFileVersion>& fileVersion) {
    // Whether the item is still what the work began with; false drops the work.
    auto unchanged = [&] {
        if (contentRevision(lock, item.source) != revision) return false;
        if (!isWaitingWith(lock, item.id, signature)) return false;
        // Last on purpose: `fileChanged` may write to the store, so it runs only once the item is
        // known to be current. Without a file version this step passes.
        return !(fileVersion && fileChanged(lock, item, *fileVersion, signature));
    };

    checkCancellation();
    if (!unchanged()) return;
    // Comes after the staleness check, so an extraction made under old settings or for an old
    // signature cannot mark the item.
    if (!extraction || extraction->isEmpty()) {
        state_->store()->markFailed(item.id, signature);
        return;
    }

    const std::string title = documentTitle(item);
    const std::shared_ptr<Embedder> embedder = embedder_;
    const bool embedsImages = embedder->supportsImages();
    // Embedding is the long part and runs without the lock, on locals and the shared embedder.
    // Whatever changes meanwhile is caught by the second check below.
    auto [units, lastUsed] = unlocked(lock, [&] {
        std::vector<IndexStore::UnitVector> units;
        auto add = [&](UnitKind kind, const Locator& locator, const std::string& text,
                       std::vector<float> vector) {
            // The zeros are placeholders: `writeUnits` takes the ids for the vector index from the
            // units the store hands back.
            units.push_back({Unit{0, 0, kind, locator, text}, std::move(vector)});
        };

        std::vector<std::vector<float>> textVectors;
        // With 20 texts the calls take 8, 8 and 4 documents; with none the embedder is not called
        // here.
        for (std::size_t first = 0; first < extraction->texts.size(); first += documentsPerCall) {
            const std::size_t last = std::min(extraction->texts.size(), first + documentsPerCall);
            std::vector<EmbeddingDocument> documents;
            for (std::size_t i = first; i < last; ++i)
                documents.push_back({title, extraction->texts[i].text});
            auto vectors = embedder->embedDocuments(documents);
            for (auto& vector : vectors) textVectors.push_back(std::move(vector));
        }
        // The shorter list sets the bound, so a missing vector cannot cause a read past the end.
        for (std::size_t i = 0; i < std::min(textVectors.size(), extraction->texts.size()); ++i) {
            const auto& text = extraction->texts[i];
            add(UnitKind::text, text.locator, text.text, std::move(textVectors[i]));
        }

        const auto& images = extraction->images;
        if (!images.empty()) {
            std::vector<std::vector<float>> imageVectors;
            UnitKind kind = UnitKind::image;
            if (!embedsImages) {
                // The pictures are embedded by what was recognised in them, or by the item's name.
                std::vector<EmbeddingDocument> documents;
                for (const auto& image : images)
                    documents.push_back({title, image.text.empty() ? item.title : image.text});
                imageVectors = embedder->embedDocuments(documents);
                // The vector came from embedding text, so the unit must be of the text kind. Its
                // stored text is still what was recognised in the picture, even when that is empty
                // and the title was embedded in its place.
                kind = UnitKind::text;
            } else if (!preparedImages) {
                std::vector<Picture> pictures;
                for (const auto& image : images) pictures.push_back(image.image);
                imageVectors = embedder->embedImages(pictures);
            } else {
                // The prepared inputs follow the order of the extraction's pictures, since the
                // loop below pairs them by index.
                for (const auto& prepared : *preparedImages) imageVectors.push_back(prepared.vector());
            }
            for (std::size_t i = 0; i < std::min(imageVectors.size(), images.size()); ++i)
                add(kind, images[i].locator, images[i].text, std::move(imageVectors[i]));
        }
        std::optional<Date> lastUsed;
        // Notes and messages are skipped, as their paths do not name a file of their own on disk.
        if (item.source == ItemSource::file) lastUsed = LastUsed::date(item.path);
        return std::pair{std::move(units), lastUsed};
    });
    // The last use is kept even when the units are dropped below.
    if (lastUsed) state_->store()->touch(item.path, *lastUsed);

    checkCancellation();
    // Repeated because the lock was released while embedding. It is then kept up to the write, so
    // no other indexer operation can come between this check and `writeUnits`.
    if (!unchanged()) return;
    // A vector the vector index cannot hold would leave units that no search reaches.
    if (!hasDimension(units, state_->vectors()->dimension())) {
        state_->store()->markFailed(item.id, signature);
        return;
    }
    writeUnits(lock, item, units, signature);
}

bool Indexer::fileChanged(Lock& lock, const Item& item, const PhotoFileVersion& since,
                          const std::string& signature) {
    const std::optional<PhotoFileVersion> current = currentFileVersion(item);
    // An absent version equals no value, so a file that cannot be examined goes on to the next
    // test.
    if (current == since) return false;
    if (!current) {
        state_->store()->markFailed(item.id, signature);
        return true;
    }
    // The scanner examines files only. For another source the work is dropped and the row left as
    // it is.
    if (item.source != ItemSource::file) return true;
    std::optional<Item> scanned;
    try {
        scanned = state_->makeScanner(lock).item(item.path);
    } catch (const std::exception&) {
        // A file that cannot be examined is no item.
    }
    if (!scanned) {
        state_->store()->markFailed(item.id, signature);
        return true;
    }
    // A new signature sends the item back to waiting, for a later batch to index the new file.
    state_->store()->record(*scanned, FileScanner::signature(*scanned));
    // True even if the new signature equals the old one: the extraction came from the earlier file
    // and must not be stored for this one.
    return true;
}

void Indexer::writeUnits(Lock&, const Item& item, const std::vector<IndexStore::UnitVector>& units,
                         const std::optional<std::string>& signature) {
    // The store goes first because it assigns the unit ids that the vectors are filed under. If it
    // throws, the vector index has not been touched.
    const IndexStore::Replacement replacement =
        state_->store()->replaceUnits(item.id, item.title, units, signature);
    std::vector<VectorIndex::Addition> additions;
    // Relies on the store returning the added units in the order given, so that `units[i]` holds
    // the vector of `added[i]`.
    for (std::size_t i = 0; i < std::min(replacement.added.size(), units.size()); ++i) {
        const Unit& added = replacement.added[i];
        additions.push_back({added.id, added.kind, halvesFromFloats(units[i].vector)});
    }
    state_->vectors()->update(replacement.removed, additions);
}

void Indexer::indexMessages(Lock& lock, const std::vector<Item>& items) {
    // Read before the lock is first released and compared after each release, so texts or vectors
    // made under older settings are not written.
    const std::int64_t revision = state_->settingsRevision(lock);
    if (!state_->settings(lock).messages) return;
    const Clock& clock = *state_->environment().clock;
    const MessagesReader::Handles handles = scans_->messageHandles(lock);

    const auto readStart = clock.now();
    // Absent means the joint read failed; a map that lacks an item means that item has no text.
    std::optional<std::unordered_map<std::int64_t, std::string>> batchTexts;
    try {
        batchTexts = unlocked(lock, [&] { return state_->messagesReader().threadTexts(items, handles); });
    } catch (const CancellationError&) {
        // Cancellation has to end the work, so it is caught ahead of the general handler, which
        // falls back to single reads.
        throw;
    } catch (const std::exception&) {
        // Read item by item below instead.
    }

    std::vector<std::pair<Item, std::string>> kept;
    for (const Item& item : items) {
        std::optional<std::string> text;
        if (batchTexts) {
            if (auto found = batchTexts->find(item.id); found != batchTexts->end()) text = found->second;
        } else {
            auto extraction =
                unlocked(lock, [&] { return state_->messagesReader().extraction(item, handles); });
            if (extraction && !extraction->texts.empty()) text = extraction->texts.front().text;
        }
        // Checked on each turn because the fallback read releases the lock every time. Items
        // marked unreadable in earlier turns stay marked.
        if (state_->settingsRevision(lock) != revision) return;
        auto stored = state_->store()->item(item.path);
        if (!stored || stored->id != item.id) return;
        if (!text) {
            // Its message is gone or has no text left, whatever its signature says now.
            state_->store()->markFailed(item.id, std::nullopt);
            continue;
        }
        // Keeps the row as stored now, so the title embedded is the current one and not that of
        // the batch's copy.
        kept.emplace_back(*stored, std::move(*text));
    }
    // Includes the store lookups of the loop. A group dropped by an early return adds nothing.
    messageSeconds_.read += secondsSince(clock, readStart);
    if (kept.empty()) return;

    std::vector<EmbeddingDocument> documents;
    for (const auto& [item, text] : kept) documents.push_back({item.title, text});
    const auto embedStart = clock.now();
    const std::shared_ptr<Embedder> embedder = embedder_;
    auto vectors = unlocked(lock, [&] { return embedder->embedDocuments(documents); });
    messageSeconds_.embed += secondsSince(clock, embedStart);

    if (state_->settingsRevision(lock) != revision) return;
    const auto writeStart = clock.now();
    for (std::size_t i = 0; i < std::min(kept.size(), vectors.size()); ++i) {
        const auto& [item, text] = kept[i];
        auto stored = state_->store()->item(item.path);
        // Unlike the check before embedding, a vanished item is skipped alone: the other vectors
        // are ready and do not depend on it.
        if (!stored || stored->id != item.id) continue;
        if (vectors[i].size() != state_->vectors()->dimension()) {
            state_->store()->markFailed(item.id, std::nullopt);
            continue;
        }
        // A message becomes one text unit covering its whole thread text. No signature is passed,
        // in keeping with the marks above.
        writeUnits(lock, *stored,
                   {{Unit{0, 0, UnitKind::text, Locator::whole(), text}, std::move(vectors[i])}},
                   std::nullopt);
    }
    messageSeconds_.write += secondsSince(clock, writeStart);
}

}  // namespace nimbret
