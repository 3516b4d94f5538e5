#pragma once
// Whether the computer runs on battery, as UPower reports it on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set). Work that may wait for mains power asks it.
#include <memory>
#include <optional>

namespace sonvella {

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // True on battery, false on mains; nothing when no power service answers (a desktop without
  // UPower, a server), which callers take as mains.
  virtual std::optional<bool> onBattery() = 0;
};

std::unique_ptr<PowerSource> makeUPowerSource();

}  // namespace sonvella
