#include "NimbretCore/store/ItemSignature.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/crypto/Sha256.h"

namespace nimbret {

std::string contentSignature(const Item& item) {
    double seconds = std::trunc(item.modified.unixSeconds());
    // Dates far outside any file system's range saturate rather than overflow the conversion.
    constexpr double limit = 9.2e18;
    long long whole = std::isnan(seconds) ? 0 : static_cast<long long>(std::clamp(seconds, -limit, limit));
    return std::to_string(item.size) + "-" + std::to_string(whole) + "-" + (item.metadataOnly ? "1" : "0");
}

std::string messageSignature(std::string_view composedText) {
    return hexDigest(Sha256::of(composedText));
}

}  // namespace nimbret
