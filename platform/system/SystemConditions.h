#pragma once

// The machine's power and thermal state, which decide whether background work should wait.
//
//     const SystemConditions& conditions = SystemConditions::current();
//     if (conditions.isLowPowerModeEnabled() || conditions.thermalState() >= ThermalState::serious) wait();
//
// On Linux, low power is the firmware's platform profile "low-power" (/sys/firmware/acpi/platform_profile);
// the thermal state compares each thermal zone's temperature with its passive and critical trip points. A
// machine that reports neither is at full power and nominal.

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace nimbret {

// How hot the machine runs, coolest first.
enum class ThermalState : std::uint8_t { nominal, fair, serious, critical };

// Every method is safe for concurrent use by multiple threads and never throws; the answers may change from
// one call to the next.
class SystemConditions {
  public:
    virtual ~SystemConditions() = default;

    // Whether the machine is asked to save power.
    virtual bool isLowPowerModeEnabled() const = 0;
    // The hottest state of any part of the machine.
    virtual ThermalState thermalState() const = 0;

    // The conditions the kernel reports under /sys.
    static const SystemConditions& current();
};

// The conditions read from a sysfs tree, at every call:
// - low power when "<root>/firmware/acpi/platform_profile" reads "low-power" (a final newline aside);
// - per zone "<root>/class/thermal/thermal_zone*": serious when "temp" is at or above the temperature of a
//   trip point of type "passive", critical when at or above one of type "critical"; the hottest zone counts.
// Anything missing or unreadable counts as full power and nominal.
class SysfsSystemConditions final : public SystemConditions {
  public:
    explicit SysfsSystemConditions(std::filesystem::path root = "/sys");

    bool isLowPowerModeEnabled() const override;
    ThermalState thermalState() const override;

  private:
    std::filesystem::path root_;
};

// Conditions that a test sets; full power and nominal until changed.
class FixedSystemConditions final : public SystemConditions {
  public:
    void setLowPowerMode(bool enabled) { lowPower_.store(enabled); }
    void setThermalState(ThermalState state) { thermal_.store(state); }

    bool isLowPowerModeEnabled() const override { return lowPower_.load(); }
    ThermalState thermalState() const override { return thermal_.load(); }

  private:
    std::atomic<bool> lowPower_{false};
    std::atomic<ThermalState> thermal_{ThermalState::nominal};
};

}  // namespace nimbret
