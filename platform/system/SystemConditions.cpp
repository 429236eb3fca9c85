/*
 * Reads the power profile and the thermal zones from files below a root folder, afresh at each
 * call. Each zone's temperature is compared with its own trip points, and the hottest zone decides
 * the thermal state. Files that can't be read count as no low-power mode and nominal heat, so
 * callers get an answer without error handling.
 */
#include "platform/system/SystemConditions.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace nimbret {

namespace {

// The first line of a small sysfs file, or nothing when it cannot be read.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A temperature in millidegrees, as the thermal files write it.
std::optional<std::int64_t> millidegrees(const std::filesystem::path& file) {
    auto line = firstLine(file);
    if (!line) return std::nullopt;
    std::int64_t value = 0;
    const char* end = line->data() + line->size();
    auto [rest, error] = std::from_chars(line->data(), end, value);
    // Parsing stops at the first character that isn't a digit, so "45000" gives 45000 and text
    // after a number is ignored.
    if (error != std::errc() || rest == line->data()) return std::nullopt;
    return value;
}

// At 85000 with a passive trip at 80000 and a critical one at 100000, the zone is serious; from
// 100000 it is critical.
ThermalState zoneState(const std::filesystem::path& zone) {
    auto temperature = millidegrees(zone / "temp");
    if (!temperature) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    // Trip points are numbered from 0 without gaps.
    for (int trip = 0;; ++trip) {
        const std::string prefix = "trip_point_" + std::to_string(trip) + "_";
        auto type = firstLine(zone / (prefix + "type"));
        if (!type) break;
        auto limit = millidegrees(zone / (prefix + "temp"));
        // A trip without a positive limit is skipped, or any ordinary temperature would count as
        // past it.
        if (!limit || *limit <= 0 || *temperature < *limit) continue;
        if (*type == "critical") return ThermalState::critical;
        // Keeps looking, as a later trip may be critical; passed trips of other types change
        // nothing.
        if (*type == "passive") state = ThermalState::serious;
    }
    return state;
}

}  // namespace

const SystemConditions& SystemConditions::current() {
    static const SysfsSystemConditions conditions;
    return conditions;
}

SysfsSystemConditions::SysfsSystemConditions(std::filesystem::path root) : root_(std::move(root)) {}

bool SysfsSystemConditions::isLowPowerModeEnabled() const {
    auto profile = firstLine(root_ / "firmware/acpi/platform_profile");
    return profile && *profile == "low-power";
}

ThermalState SysfsSystemConditions::thermalState() const {
    ThermalState hottest = ThermalState::nominal;
    std::error_code error;
    std::filesystem::directory_iterator zones(root_ / "class/thermal", error);
    if (error) return hottest;
    // The error code covers only opening the folder; the loop's increment throws.
    try {
        for (const auto& entry : zones) {
            if (entry.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
            // std::max needs ThermalState's values to ascend with heat.
            hottest = std::max(hottest, zoneState(entry.path()));
            if (hottest == ThermalState::critical) break;
        }
    } catch (const std::filesystem::filesystem_error&) {
        // A zone list that fails half way is read as far as it went.
    }
    return hottest;
}

}  // namespace nimbret
