#include "NimbretCore/embedding/ModelDownloadStatus.h"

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

Json Coder<ModelDownloadStatus>::encode(const ModelDownloadStatus& value) {
    Json object = Json::object();
    put(object, "phase", value.phase);
    put(object, "received", value.received);
    put(object, "total", value.total);
    put(object, "error", value.error);
    return object;
}

ModelDownloadStatus Coder<ModelDownloadStatus>::decode(const Json& value) {
    ModelDownloadStatus status;
    status.phase = required<ModelDownloadStatus::Phase>(value, "phase");
    status.received = required<std::int64_t>(value, "received");
    status.total = required<std::int64_t>(value, "total");
    status.error = optional<std::string>(value, "error");
    return status;
}

}  // namespace json

}  // namespace nimbret
