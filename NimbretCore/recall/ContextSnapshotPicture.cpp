/*
 * Judges the document by its path alone; the first operand guards the dereference in the second.
 */
#include "NimbretCore/recall/ContextSnapshotPicture.h"

#include "NimbretCore/indexing/FileScanner.h"

namespace nimbret {

bool showsPicture(const ContextSnapshot& snapshot) {
    return snapshot.documentPath && FileScanner::kindForPath(*snapshot.documentPath) == ItemKind::image;
}

}  // namespace nimbret
