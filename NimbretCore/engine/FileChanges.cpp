/*
 * Reduces raw file events to the files and folders to look at again, or to a demand for a full
 * scan. The tests on an event are independent, so one event can set several results, and batches
 * made this way can be merged without losing a path.
 */
#include "NimbretCore/engine/FileChanges.h"

#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/FileScanner.h"

namespace nimbret {

namespace {

namespace flag = files::FileEventFlag;

constexpr std::uint32_t droppedEvents = flag::userDropped | flag::kernelDropped;
constexpr std::uint32_t untrustedFolder = flag::mustScanSubDirs | flag::rootChanged;
// The changes that alter a folder's entries or who may read them; a plain modification does not.
constexpr std::uint32_t folderChanges = flag::itemCreated | flag::itemRemoved | flag::itemInodeMetaMod |
                                        flag::itemRenamed | flag::itemChangeOwner;

}  // namespace

void FileChanges::merge(const FileChanges& other) {
    files.insert(other.files.begin(), other.files.end());
    directories.insert(other.directories.begin(), other.directories.end());
    fullScan = fullScan || other.fullScan;
}

FileChanges FileChanges::classify(const std::vector<files::FileEvent>& events,
                                  const FolderTest& acceptsDirectory) {
    FileChanges changes;
    for (const auto& [path, flags] : events) {
        // Lost events may concern any folder, so the path of this event is not tested.
        if (flags & droppedEvents) {
            changes.fullScan = true;
        } else if ((flags & untrustedFolder) && acceptsDirectory(path)) {
            changes.fullScan = true;
        }
        if ((flags & flag::itemIsDir) && (flags & folderChanges) && acceptsDirectory(path)) {
            changes.directories.insert(path);
        }
        // Only the name and the parent folder are tested, so a removed file is recorded as well.
        // The name test comes first and spares the folder test for other kinds of file.
        if ((flags & flag::itemIsFile) && FileScanner::kindForPath(path) &&
            acceptsDirectory(filenames::parent(path))) {
            changes.files.insert(path);
        }
    }
    return changes;
}

}  // namespace nimbret
