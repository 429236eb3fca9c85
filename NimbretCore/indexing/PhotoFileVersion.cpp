/*
 * Turns a file item's attributes into a value that can be compared before and after a read; every
 * failure on the way ends as an absent version.
 */
#include "NimbretCore/indexing/PhotoFileVersion.h"

#include "platform/files/ResourceValues.h"

namespace nimbret {

std::optional<PhotoFileVersion> currentFileVersion(const Item& item) {
    if (item.source != ItemSource::file || item.metadataOnly || item.path.empty()) return std::nullopt;
    files::ResourceValues values;
    try {
        values = files::resourceValues(item.path, /*followsLinks=*/true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!values.fileSize || !values.contentModificationDate) return std::nullopt;
    PhotoFileVersion version{*values.fileSize, *values.contentModificationDate, std::nullopt, values.device};
    // Zero counts as no number, so fileID stays absent.
    if (values.fileNumber != 0) version.fileID = values.fileNumber;
    return version;
}

}  // namespace nimbret
