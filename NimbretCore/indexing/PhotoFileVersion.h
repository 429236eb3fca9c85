#pragma once

#include <cstdint>
#include <optional>

#include "NimbretCore/records/Item.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// The bytes of a file at one moment, as far as its attributes tell: a photo read while it is being replaced
// shows a different version before and after the read.
struct PhotoFileVersion {
    std::int64_t size = 0;
    Date modified;
    // The file system's number of the file (its inode), absent when the file system gives none.
    std::optional<std::uint64_t> fileID;
    // The device the file lies on: an inode number names a file only on its own device.
    std::uint64_t device = 0;

    bool operator==(const PhotoFileVersion&) const = default;
};

// The current version of the file of a file item, following symbolic links. Nothing for an item of another
// source, a metadata-only item, or a file whose attributes cannot be read (it vanished, say). Never throws;
// safe for concurrent use.
std::optional<PhotoFileVersion> currentFileVersion(const Item& item);

}  // namespace nimbret
