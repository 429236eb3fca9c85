// The Notes source's scan.

#include "NimbretCore/indexing/SourceScans.h"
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

std::int64_t SourceScans::scanNotes() {
    Lock lock = state_->acquire();
    const URL notesStore = state_->environment().notesStore.value_or(NotesReader::databaseURL());
    if (!state_->settings(lock).notes || state_->settings(lock).homeOverride ||
        !NotesReader::isReadable(notesStore))
        return 0;
    const std::vector<NotesReader::Note> notes = NotesReader::read(notesStore);
    std::unordered_map<std::string, std::int64_t> unseen = state_->store()->paths(ItemSource::notes);

    noteCache_ = {};
    for (const auto& note : notes) {
        const std::string path = "notes:" + note.identifier;
        noteCache_.insert_or_assign(path, note);
        unseen.erase(path);
        const Item item = noteItem(path, note);
        // A modification date that is not finite or beyond a 64-bit second count has its whole seconds
        // clamped in the signature (not-a-number counts as 0), so such a note is still recorded.
        state_->store()->record(item, FileScanner::signature(item));
    }

    // Notes deleted, locked or marked for deletion since, or no longer readable.
    std::vector<std::int64_t> gone;
    for (const auto& [path, id] : unseen) gone.push_back(id);
    if (!gone.empty()) state_->removeItems(lock, gone);
    state_->store()->setMeta("checked_notes", decimalText(Date::now().unixSeconds()));
    return static_cast<std::int64_t>(notes.size());
}

std::optional<NotesReader::Note> SourceScans::cachedNote(const std::string& path) const {
    auto lock = state_->acquire();
    auto found = noteCache_.find(path);
    if (found == noteCache_.end()) return std::nullopt;
    return found->second;
}

const NotesReader::Note* SourceScans::cachedNote(Lock&, const std::string& path) const {
    auto found = noteCache_.find(path);
    return found == noteCache_.end() ? nullptr : &found->second;
}

}  // namespace nimbret
