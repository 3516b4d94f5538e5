#include "platform/power/power_source.h"

#include <systemd/sd-bus.h>

namespace sonvella {

namespace {

// A call to a hung service must not hold up the work that asks.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

class UPowerSource : public PowerSource {
 public:
  ~UPowerSource() override { close(); }

  std::optional<bool> onBattery() override {
    if (!bus_ && !open()) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int value = 0;
    int rc = sd_bus_get_property_trivial(bus_, "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                         "org.freedesktop.UPower", "OnBattery", &error, 'b', &value);
    sd_bus_error_free(&error);
    if (rc < 0) {
      // The bus may have gone away (a restarted daemon): connect afresh next time.
      close();
      return std::nullopt;
    }
    return value != 0;
  }

 private:
  bool open() {
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutMicroseconds);
    return true;
  }
  void close() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<PowerSource> makeUPowerSource() { return std::make_unique<UPowerSource>(); }

}  // namespace sonvella
