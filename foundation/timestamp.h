#pragma once
// ISO 8601 internet date-time. Instants are kept to the microsecond; written to the millisecond.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sonvella {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant now();

// "2026-03-01T08:15:30.250Z", "2026-03-01T16:15:30+08:00": with or without fractional seconds,
// "Z" or a "+hh:mm"/"-hh:mm" offset. Anything else is nullopt.
std::optional<Instant> parseTimestamp(std::string_view text);

// UTC with exactly three fractional digits and "Z".
std::string formatTimestamp(Instant instant);

// Seconds since the Unix epoch, for arithmetic with media time.
double toUnixSeconds(Instant instant);
Instant fromUnixSeconds(double seconds);

}  // namespace sonvella
