// The Notes source's scan.

#include "NimbretCore/indexing/Indexer.h"
#include "platform/foundation/DecimalText.h"

namespace nimbret {

namespace {

Item noteItem(const std::string& path, const NotesReader::Note& note) {
    Item item;
    item.source = ItemSource::notes;
    item.path = path;
    item.kind = ItemKind::note;
    item.title = note.title;
    item.size = static_cast<std::int64_t>(note.text.size());
    item.created = note.created;
    item.modified = note.modified;
    return item;
}

}  // namespace

std::int64_t Indexer::scanNotes() {
    Lock lock(mutex_);
    const URL notesStore = environment_.notesStore.value_or(NotesReader::databaseURL());
    if (!settings_.notes || settings_.homeOverride || !NotesReader::isReadable(notesStore)) return 0;
    const std::vector<NotesReader::Note> notes = NotesReader::read(notesStore);
    std::unordered_map<std::string, std::int64_t> unseen = store_->paths(ItemSource::notes);

    noteCache_ = {};
    for (const auto& note : notes) {
        const std::string path = "notes:" + note.identifier;
        noteCache_.insert_or_assign(path, note);
        unseen.erase(path);
        const Item item = noteItem(path, note);
        // A modification date that is not finite or beyond a 64-bit second count has its whole seconds
        // clamped in the signature (not-a-number counts as 0), so such a note is still recorded.
        store_->record(item, FileScanner::signature(item));
    }

    // Notes deleted, locked or marked for deletion since, or no longer readable.
    std::vector<std::int64_t> gone;
    for (const auto& [path, id] : unseen) gone.push_back(id);
    if (!gone.empty()) removeItems(lock, gone);
    store_->setMeta("checked_notes", decimalText(Date::now().unixSeconds()));
    return static_cast<std::int64_t>(notes.size());
}

std::optional<NotesReader::Note> Indexer::cachedNote(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = noteCache_.find(path);
    if (found == noteCache_.end()) return std::nullopt;
    return found->second;
}

}  // namespace nimbret
