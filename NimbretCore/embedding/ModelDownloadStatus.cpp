/*
 * Computes the share of a download that is done and converts statuses to and from JSON. Phases go
 * through downloadPhaseNames in both directions, so an encoded phase decodes to the same one.
 */
#include "NimbretCore/embedding/ModelDownloadStatus.h"

#include "platform/json/Fields.h"

#include <algorithm>

namespace nimbret {

double ModelDownloadStatus::fraction() const {
    if (total <= 0) return 0;
    // Both counts become doubles before the division, as integers would give 0 until the end: 30
    // of 120 gives 0.25, and 150 of 120 is capped at 1.
    return std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
}

std::string_view rawValue(ModelDownloadStatus::Phase phase) {
    return downloadPhaseNames.nameOf(phase);
}

namespace json {

ModelDownloadStatus::Phase Coder<ModelDownloadStatus::Phase>::decode(const Json& value) {
    return decodeName(value, downloadPhaseNames, "Phase");
}

constexpr auto downloadStatusFields = std::tuple{
    json::field("phase", &ModelDownloadStatus::phase),
    json::field("received", &ModelDownloadStatus::received),
    json::field("total", &ModelDownloadStatus::total),
    json::field("error", &ModelDownloadStatus::error),
};

Json Coder<ModelDownloadStatus>::encode(const ModelDownloadStatus& value) {
    return encodeFields(value, downloadStatusFields);
}

ModelDownloadStatus Coder<ModelDownloadStatus>::decode(const Json& value) {
    return decodeFields<ModelDownloadStatus>(value, downloadStatusFields);
}

}  // namespace json

}  // namespace nimbret
