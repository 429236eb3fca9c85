#pragma once

#include "NimbretCore/records/ContextSnapshot.h"

namespace nimbret {

// Whether the document `snapshot` shows is a picture: the file source takes its path for an image, by the
// extension of its last component. False without a document path.
bool showsPicture(const ContextSnapshot& snapshot);

}  // namespace nimbret
