#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// The download service's progress report, its only reply format. JSON: {"phase", "received", "total",
// "error"} with the phase as its case name and "error" left out when absent.
struct ModelDownloadStatus {
    enum class Phase { waiting, downloading, verifying, ready, failed };

    explicit ModelDownloadStatus(Phase phase = Phase::waiting, std::int64_t received = 0,
                                 std::int64_t total = 0, std::optional<std::string> error = std::nullopt)
        : phase(phase), received(received), total(total), error(std::move(error)) {}

    Phase phase;
    std::int64_t received;             // bytes received so far
    std::int64_t total;                // bytes expected in all
    std::optional<std::string> error;  // the failure's user-facing text

    bool operator==(const ModelDownloadStatus&) const = default;

    // The share done: 0 when total is 0 or less, else received / total capped at 1 (no lower cap).
    double fraction() const;
};

inline constexpr EnumNames<ModelDownloadStatus::Phase, 5> downloadPhaseNames{{
    {ModelDownloadStatus::Phase::waiting, "waiting"},
    {ModelDownloadStatus::Phase::downloading, "downloading"},
    {ModelDownloadStatus::Phase::verifying, "verifying"},
    {ModelDownloadStatus::Phase::ready, "ready"},
    {ModelDownloadStatus::Phase::failed, "failed"},
}};

std::string_view rawValue(ModelDownloadStatus::Phase phase);

namespace json {
template <>
struct Coder<ModelDownloadStatus::Phase> {
    static Json encode(ModelDownloadStatus::Phase value) { return std::string(rawValue(value)); }
    static ModelDownloadStatus::Phase decode(const Json& value);
};
template <>
struct Coder<ModelDownloadStatus> {
    static Json encode(const ModelDownloadStatus& value);
    static ModelDownloadStatus decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
