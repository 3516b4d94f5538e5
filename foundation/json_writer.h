#pragma once
// Canonical JSON output. Object keys come out in ascending byte order (nlohmann's default
// object is a std::map), so equal values always give equal bytes; digests depend on that.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sonvella {

struct JsonStyle {
  bool pretty = false;       // two-space indentation, one key per line
  bool escapeSlash = true;   // "/" as "\/", the form stored files and digests use
};

inline constexpr JsonStyle kCompactJson{false, true};
inline constexpr JsonStyle kStateFileJson{true, true};
inline constexpr JsonStyle kAgentJson{true, false};

std::string writeJson(const nlohmann::json& value, JsonStyle style = kCompactJson);

// Appends `text` as a JSON string literal in the canonical escaping.
void appendJsonString(std::string& out, std::string_view text, bool escapeSlash);

// Shortest text that reads back to the same double, "24000" for 24000.0; plain decimal from
// 1e-4 up to 2^53, exponent form outside that range. Non-finite values throw std::domain_error.
std::string formatJsonDouble(double value);

}  // namespace sonvella
