/*
 * Passes each lookup on to the shared reader of recently used files.
 */
#include "NimbretCore/indexing/LastUsed.h"

#include "platform/files/RecentlyUsed.h"

namespace nimbret {

std::optional<Date> LastUsed::date(const std::string& path) {
    return files::RecentlyUsed::shared().date(path);
}

}  // namespace nimbret
