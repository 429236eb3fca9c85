#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace nimbret {

// When the user last used a file, as the desktop records it.
struct LastUsed {
    // The last-used date of the file at `path` from the desktop's record of recently used files
    // ($XDG_DATA_HOME/recently-used.xbel), read again only when that record changes; nothing when the record,
    // its entry for the path or the entry's time is missing or unreadable. Never fails; safe for concurrent
    // use.
    static std::optional<Date> date(const std::string& path);
};

}  // namespace nimbret
