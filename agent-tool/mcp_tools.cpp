/*
 * Checks a tool call's arguments against the tool's input schema, then runs the recording tools on
 * them. Constructing ToolArguments does the name, type, range and date checks, so the handlers
 * below read values without testing types again. A handler takes its values through
 * requiredString, optionalString and limit, makes one BridgeService call and turns the answer into
 * JSON. Both recordingGet and recordingExport shape their recording through recordingResult, so
 * the two answers agree on what a recording looks like.
 */
#include "agent-tool/mcp_tools.h"

#include <cmath>
#include <limits>

#include "agent-bridge/bridge_error.h"

namespace sonvella::mcp {
namespace {

using nlohmann::json;

// Integral numbers count as integers whatever their JSON spelling ("10", "10.0", "1e1").
bool isIntegral(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // 10.0 passes and 10.5 does not. The finiteness test is needed because truncating infinity gives
  // infinity again, which would count as integral.
  return std::isfinite(d) && std::trunc(d) == d;
}

// Joins the names for an error message. A schema without properties gives "无", so the message does
// not end in a blank.
std::string allowedNames(const json& properties) {
  std::string names;
  for (const auto& [name, schema] : properties.items()) names += (names.empty() ? "" : "、") + name;
  return names.empty() ? "无" : names;
}

}  // namespace

bool hasDayShape(std::string_view text) {
  if (text.size() != 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

bool isCalendarDay(std::string_view text) {
  // Must run first: number() below subtracts '0' from each character without checking that it is a
  // digit.
  if (!hasDayShape(text)) return false;
  auto number = [&](size_t at, size_t length) {
    int n = 0;
    for (size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The extra day applies to February alone: 2024-02-29 passes as 28 + 1, while 2026-02-29 fails,
  // and so does 1900-02-29, since 1900 divides by 100 but not by 400.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

ToolArguments::ToolArguments(const json& arguments, const json& inputSchema)
    : arguments_(arguments.is_object() ? arguments : json::object()) {
  const json& properties = inputSchema.at("properties");
  for (const auto& [name, value] : arguments_.items()) {
    auto declared = properties.find(name);
    if (declared == properties.end())
      throw ToolArgumentError("未知参数 " + name + "，可用参数：" + allowedNames(properties));
    // Each declared property needs a "type" that is a single string; a missing one, or a list of
    // types, makes this line throw a JSON error instead of a ToolArgumentError.
    const std::string& type = declared->at("type").get_ref<const std::string&>();
    // An explicit null fails here too, so it does not count as an argument left out. A `date`
    // declared as a string must pass this before the day check below takes it by string reference.
    if (type == "string" && !value.is_string()) throw ToolArgumentError(name + " 应为字符串");
    if (type == "integer" && !isIntegral(value)) throw ToolArgumentError(name + " 应为整数");
    // Runs only when the schema gives both bounds, and both ends are allowed: with 1 to 100, 100
    // passes and 101 throws.
    if (type == "integer" && declared->contains("minimum") && declared->contains("maximum")) {
      // Compared as doubles: an integer beyond 64 bits is out of range too, not an error of its own.
      double number = value.get<double>();
      double minimum = declared->at("minimum").get<double>(), maximum = declared->at("maximum").get<double>();
      if (number < minimum || number > maximum)
        throw ToolArgumentError(name + " 应在 " + declared->at("minimum").dump() + " 到 " +
                                declared->at("maximum").dump() + " 之间");
    }
    // The shape is the operation's to check; a well-shaped day that does not exist (2026-02-30)
    // would otherwise list nothing and look like an empty day.
    if (name == "date" && hasDayShape(value.get_ref<const std::string&>()) &&
        !isCalendarDay(value.get_ref<const std::string&>()))
      throw ToolArgumentError("date 不是实际存在的日期：" + value.get<std::string>());
  }
}

// The pointer leads into arguments_, so it must not outlive this object. Null means the argument
// was not given.
const json* ToolArguments::find(std::string_view name) const {
  auto it = arguments_.find(name);
  return it == arguments_.end() ? nullptr : &*it;
}

std::string ToolArguments::requiredString(std::string_view name) const {
  const json* value = find(name);
  // The constructor does not look at the schema's list of required names, so a missing argument
  // first shows up here, as a BridgeError and not a ToolArgumentError. An empty string counts as
  // given.
  if (!value) throw BridgeError::invalidArgument(std::string(name));
  return value->get<std::string>();
}

std::optional<std::string> ToolArguments::optionalString(std::string_view name) const {
  const json* value = find(name);
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

long long ToolArguments::limit(long long fallback) const {
  const json* value = find("limit");
  if (!value) return fallback;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // Integers beyond 64 bits are still integers; they fail the range check like any large limit.
  if (value->is_number_unsigned()) {
    // This branch has to precede the next one, because is_number_integer is also true for unsigned
    // values. 9223372036854775808 would turn negative there; here it becomes kMax.
    auto u = value->get<unsigned long long>();
    return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (value->is_number_integer()) return value->get<long long>();
  double d = value->get<double>();
  // Casting a double outside the range of long long is undefined, so large values are clamped
  // before the cast: 1e19 gives kMax and -1e19 gives -kMax.
  if (std::fabs(d) >= 9.2e18) return d > 0 ? kMax : -kMax;
  return static_cast<long long>(d);
}

json recordingsList(BridgeService& service, const ToolArguments& arguments) {
  return service.list(arguments.optionalString("date"), arguments.limit(25), arguments.optionalString("cursor")).toJson();
}

json recordingResult(const BridgeRecording& recording) {
  json result = recording.toJson();
  // Edits the JSON copy, not the recording. Erasing a key that is absent does nothing.
  result["manifest"].erase("segments");
  return result;
}

json recordingGet(BridgeService& service, const ToolArguments& arguments) {
  std::string id = arguments.requiredString("recordingID");
  return recordingResult(service.get(id, arguments.optionalString("date")));
}

// The skill files go by reference: their text, the same in every export, is offered as
// resources and lies in the local folder, so a long day's export stays within a client's budget.
json recordingExport(BridgeService& service, const ToolArguments& arguments) {
  std::string id = arguments.requiredString("recordingID");
  BridgeRecordingExport exported = service.exportRecording(id, arguments.optionalString("date"));
  json result = {{"recording", recordingResult(exported.recording)},
                 {"skillPackage",
                  {{"name", exported.skillPackage.name},
                   {"version", exported.skillPackage.version},
                   {"folder", std::filesystem::absolute(*service.configuration().assetsRoot / kSkillFolder).string()},
                   {"files", skillFileList(exported.skillPackage)}}}};
  // The key is left out, not set to null, when there is no renderer.
  if (exported.rendererExecutable) result["rendererExecutable"] = *exported.rendererExecutable;
  return result;
}

}  // namespace sonvella::mcp
