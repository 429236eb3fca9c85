/*
 * Supplies the fixed user-facing text that what() returns for an unavailable download.
 */
#include "downloads/ModelDownloadError.h"

namespace nimbret {

ModelDownloadError ModelDownloadError::unavailable() {
    return ModelDownloadError(
        "The model download isn't available right now. Check your connection and retry.");
}

}  // namespace nimbret
