/*
 * Builds each failure from a fixed kind and text; only the checksum failure carries a file name,
 * which is also worked into the text the user sees.
 */
#include "NimbretCore/embedding/ModelAssetError.h"

namespace nimbret {

ModelAssetError ModelAssetError::checksum(const std::string& name) {
    return {Kind::checksum, name,
            "The download of " + name + " didn't pass its integrity check. Please retry."};
}

ModelAssetError ModelAssetError::invalidDescriptor() {
    return {Kind::invalidDescriptor, "", "The model download information isn't valid."};
}

ModelAssetError ModelAssetError::missing() {
    return {Kind::missing, "", "The on-device model is still downloading."};
}

}  // namespace nimbret
