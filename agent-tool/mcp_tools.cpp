#include "agent-tool/mcp_tools.h"

#include <cmath>
#include <limits>

#include "agent-bridge/bridge_error.h"


namespace sonvella::mcp {

ToolArguments::ToolArguments(const nlohmann::json& arguments)
    : arguments_(arguments.is_object() ? arguments : nlohmann::json::object()) {}

const nlohmann::json* ToolArguments::find(std::string_view name) const {
  auto it = arguments_.find(name);
  return it == arguments_.end() ? nullptr : &*it;
}

std::string ToolArguments::requiredString(std::string_view name) const {
  const nlohmann::json* value = find(name);
  if (!value || !value->is_string()) throw BridgeError::invalidArgument(std::string(name));
  return value->get<std::string>();
}

std::optional<std::string> ToolArguments::optionalString(std::string_view name) const {
  const nlohmann::json* value = find(name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

long long ToolArguments::limit(long long fallback) const {
  const nlohmann::json* value = find("limit");
  if (!value) return fallback;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // Integers beyond 64 bits are still integers; they fail the range check like any large limit.
  if (value->is_number_unsigned()) {
    auto u = value->get<unsigned long long>();
    return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) {
      if (std::fabs(d) >= 9.2e18) return d > 0 ? kMax : -kMax;
      return static_cast<long long>(d);
    }
  }
  return fallback;
}

nlohmann::json recordingsList(BridgeService& service, const ToolArguments& arguments) {
  return service.list(arguments.optionalString("date"), arguments.limit(25), arguments.optionalString("cursor")).toJson();
}

nlohmann::json recordingGet(BridgeService& service, const ToolArguments& arguments) {
  std::string id = arguments.requiredString("recordingID");
  return service.get(id, arguments.optionalString("date")).toJson();
}

nlohmann::json recordingExport(BridgeService& service, const ToolArguments& arguments) {
  std::string id = arguments.requiredString("recordingID");
  return service.exportRecording(id, arguments.optionalString("date")).toJson();
}

}  // namespace sonvella::mcp
