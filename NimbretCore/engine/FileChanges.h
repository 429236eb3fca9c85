#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileEvent.h"

namespace nimbret {

// One batch of what the file watcher saw change under the scan roots.
struct FileChanges {
    // Whether a folder's changes concern the file source (the file scanner's folder test).
    using FolderTest = std::function<bool(std::string_view folder)>;

    // Absolute paths of changed files that may be indexable documents, exactly as the events gave them.
    std::set<std::string> files;
    // Absolute paths of folders whose entries changed.
    std::set<std::string> directories;
    // The events cannot be trusted to list every change: the whole file source is to be scanned again.
    bool fullScan = false;

    bool isEmpty() const { return files.empty() && directories.empty() && !fullScan; }

    // Adds `other`'s paths (each held once) and sets fullScan when `other` has it set.
    void merge(const FileChanges& other);

    // Sorts events into a batch:
    // - fullScan for any dropped event (whatever its path), and for a must-scan-subfolders or root-changed
    //   event whose path `acceptsDirectory` accepts;
    // - a folder for an item-is-directory event with a create, remove, rename, owner or inode-metadata
    // change,
    //   whose path `acceptsDirectory` accepts;
    // - a file for an item-is-file event (any change) whose lower-cased extension is a document, PDF or
    //   image extension and whose parent folder `acceptsDirectory` accepts.
    // One event may count as several of these. Touches the file system only through `acceptsDirectory`.
    static FileChanges classify(const std::vector<files::FileEvent>& events,
                                const FolderTest& acceptsDirectory);

    bool operator==(const FileChanges&) const = default;
};

}  // namespace nimbret
