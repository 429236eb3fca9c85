/*
 * Builds a small sysfs tree in a temporary folder and hands its root to the class under test, so
 * power and thermal states can be checked without the machine's own firmware or sensors. Each case
 * gets a fresh folder, so no file of one case reaches the next.
 */
#include "platform/system/SystemConditions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(SysfsSystemConditions, LowPowerIsTheFirmwaresLowPowerProfile) {
    struct Case {
        std::optional<std::string> profile;
        bool lowPower;
    };
    const Case cases[] = {
        {"low-power\n", true},    {"low-power", true}, {"balanced\n", false},
        {"performance\n", false}, {"", false},         {std::nullopt, false},
    };
    for (const auto& c : cases) {
        testsupport::TemporaryFolder root;
        // Without a value no file is written at all, which sets a missing profile apart from an
        // empty one; neither counts as low power.
        if (c.profile) write(root / "firmware/acpi/platform_profile", *c.profile);
        EXPECT_EQ(SysfsSystemConditions(root.path()).isLowPowerModeEnabled(), c.lowPower)
            << c.profile.value_or("(no file)");
    }
}

TEST(SysfsSystemConditions, TheHottestZoneAgainstItsTripPointsGivesTheThermalState) {
    // Each zone: its temperature and its trip points (type, temperature), all in millidegrees.
    using Zone = std::pair<std::string, std::map<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        ThermalState expected;
    };
    // The limits are 80 and 100 °C and belong to the state they open: 79999 is nominal, 80000
    // serious and 100000 critical.
    const std::map<std::string, std::string> trips{{"passive", "80000"}, {"critical", "100000"}};
    // Active trip points, or none, leave a zone nominal however hot it is, and so does a
    // temperature that isn't a number.
    const Case cases[] = {
        {"no zones", {}, ThermalState::nominal},
        {"below passive", {{"79999\n", trips}}, ThermalState::nominal},
        {"at passive", {{"80000\n", trips}}, ThermalState::serious},
        {"at critical", {{"100000\n", trips}}, ThermalState::critical},
        {"the hottest zone counts", {{"20000\n", trips}, {"85000\n", trips}}, ThermalState::serious},
        {"only active trip points", {{"95000\n", {{"active", "50000"}}}}, ThermalState::nominal},
        {"unreadable temperature", {{"hot\n", trips}}, ThermalState::nominal},
        {"no trip points", {{"120000\n", {}}}, ThermalState::nominal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder root;
        fs::create_directories(root / "class/thermal");
        // Hotter than every zone in the cases, so taking it for one would hide the zone that
        // should decide.
        write(root / "class/thermal/cooling_device0/temp", "200000\n");  // not a zone
        int index = 0;
        for (const auto& [temperature, points] : c.zones) {
            const fs::path zone = root / "class/thermal" / ("thermal_zone" + std::to_string(index++));
            write(zone / "temp", temperature);
            int trip = 0;
            // The map is sorted by type, so critical becomes trip point 0 and passive 1. The
            // number thus says nothing about severity, and the kind has to be read from the type
            // file.
            for (const auto& [type, limit] : points) {
                write(zone / ("trip_point_" + std::to_string(trip) + "_type"), type + "\n");
                write(zone / ("trip_point_" + std::to_string(trip) + "_temp"), limit + "\n");
                ++trip;
            }
        }
        EXPECT_EQ(SysfsSystemConditions(root.path()).thermalState(), c.expected);
    }
}

}  // namespace
}  // namespace nimbret
