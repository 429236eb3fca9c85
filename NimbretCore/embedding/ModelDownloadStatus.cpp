#include "NimbretCore/embedding/ModelDownloadStatus.h"

#include "platform/json/Fields.h"

#include <algorithm>
#include <array>

namespace nimbret {

namespace {
constexpr std::array<std::string_view, 5> phaseNames{"waiting", "downloading", "verifying", "ready",
                                                     "failed"};
}

double ModelDownloadStatus::fraction() const {
    if (total <= 0) return 0;
    return std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
}

std::string_view rawValue(ModelDownloadStatus::Phase phase) {
    return phaseNames[static_cast<std::size_t>(phase)];
}

namespace json {

ModelDownloadStatus::Phase Coder<ModelDownloadStatus::Phase>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    for (std::size_t i = 0; i < phaseNames.size(); ++i) {
        if (phaseNames[i] == text) return static_cast<ModelDownloadStatus::Phase>(i);
    }
    throw DecodingError("Cannot initialize Phase from invalid value " + text);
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
