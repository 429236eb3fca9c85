#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Hash.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// A file attached to a message: one row of the chat database's `attachment` table.
struct Attachment {
    std::int64_t rowID = 0;
    std::string guid;
    std::optional<std::string> path;  // `filename`: an absolute path or one that begins with "~/"
    std::optional<std::string> mimeType;
    std::optional<std::string> uti;  // a uniform type identifier such as "public.jpeg"
    std::optional<std::string> transferName;
    std::int64_t totalBytes = 0;  // 0 when NULL or not in the store
    bool isSticker = false;
    bool isHidden = false;

    std::int64_t id() const { return rowID; }

    // The file URL of `path`: nothing when there is no path or it is empty; a path that begins with "~/" is
    // resolved under the real home folder (RealHome), never the process's own; any other path is used
    // unchanged. A folder URL only when the path ends with "/".
    std::optional<URL> fileURL() const;
    // `fileURL` is something and a file or folder exists at its path. Asks the file system.
    bool isOnDisk() const;
    // Not a sticker, not hidden, and a MIME type that begins with "image/" (case-sensitive) or one of the
    // image UTIs the indexer can read.
    bool isIndexableImage() const;

    bool operator==(const Attachment&) const = default;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::Attachment> {
    std::size_t operator()(const nimbret::Attachment& a) const noexcept {
        return nimbret::hashValues(a.rowID, a.guid, a.path, a.mimeType, a.uti, a.transferName, a.totalBytes,
                                   a.isSticker, a.isHidden);
    }
};
