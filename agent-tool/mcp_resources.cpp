// The skill folder as MCP resources and the daily brief as an MCP prompt, for clients that offer
// resources to attach and prompts as commands.
#include <cctype>

#include "agent-bridge/catalog.h"
#include "agent-bridge/skill_package.h"
#include "agent-tool/mcp_tools.h"

namespace sonvella::mcp {
namespace {

using nlohmann::json;

// The trailing slash matters, because skillURI appends the relative path directly.
constexpr std::string_view kSkillURIPrefix = "daily-audio://skills/daily-audio-brief/";
constexpr const char* kPromptName = "daily_brief";

// Skill paths are plain ASCII names; anything else is percent-encoded so the URI stays valid.
std::string skillURI(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri(kSkillURIPrefix);
  // The unsigned type keeps bytes above 127 non-negative, as both std::isalnum and the index into
  // kHex require.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += '%';
      // A space, 0x20, becomes "%20": the high four bits pick '2' and the low four pick '0'.
      // Multi-byte characters are escaped byte by byte.
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string mimeType(const std::string& path) {
  auto endsWith = [&](std::string_view suffix) {
    // The length test comes first because the subtraction would wrap around for a path shorter
    // than the suffix.
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".md")) return "text/markdown";
  if (endsWith(".html")) return "text/html";
  if (endsWith(".json")) return "application/json";
  return "text/plain";
}

// Authorizes before loading, so an exception from the check keeps the package from being read.
// Listing and reading both come through here and so repeat the check.
BridgeSkillPackage authorizedSkill(const BridgeService& service) {
  service.authorizeRecording();
  return loadSkillPackage(service.configuration().assetsRoot);
}

}  // namespace

// Works on a package the caller has already loaded and does no authorization itself.
json skillFileList(const BridgeSkillPackage& package) {
  json files = json::array();
  for (const auto& [path, text] : package.files)
    files.push_back({{"path", path},
                     {"uri", skillURI(path)},
                     {"mimeType", mimeType(path)},
                     {"byteCount", static_cast<std::int64_t>(text.size())}});
  return files;
}

json skillResources(const BridgeService& service) {
  json resources = json::array();
  // Naming the files member directly keeps the returned temporary package alive for the whole
  // loop.
  for (const auto& [path, text] : authorizedSkill(service).files)
    resources.push_back({{"uri", skillURI(path)},
                         {"name", path},
                         {"title", "简报技能：" + path},
                         {"mimeType", mimeType(path)},
                         {"size", static_cast<std::int64_t>(text.size())}});
  return resources;
}

// Builds the URI of each packaged file and compares text, so no path is ever decoded from the
// request and only files in the package can match. An equivalent spelling such as "%2D" for '-'
// does not match.
std::optional<json> readSkillResource(const BridgeService& service, std::string_view uri) {
  for (auto& [path, text] : authorizedSkill(service).files) {
    if (skillURI(path) != uri) continue;
    return json{{"contents", json::array({{{"uri", uri}, {"mimeType", mimeType(path)}, {"text", std::move(text)}}})}};
  }
  return std::nullopt;
}

json promptDescriptors() {
  return json::array({{{"name", kPromptName},
                       {"title", "今天的简报"},
                       {"description", "用 daily-audio-brief 技能为某一天的录音生成每日简报"},
                       {"arguments", json::array({{{"name", "date"},
                                                   {"description", "录音所在日期，YYYY-MM-DD"},
                                                   {"required", true}}})}}});
}

json dailyBriefPrompt(const json& params) {
  // The object test must come first, since value() throws a JSON type error on anything else and
  // callers expect ToolArgumentError.
  if (!params.is_object() || params.value("name", json()) != kPromptName)
    throw ToolArgumentError(std::string("name 不是已有的提示，可用提示：") + kPromptName);
  json arguments = params.value("arguments", json::object());
  // Arguments of another type leave date null, so they fail the next check with the same message
  // as a missing date.
  json date = arguments.is_object() ? arguments.value("date", json()) : json();
  if (!date.is_string() || !isCalendarDay(date.get<std::string>()))
    throw ToolArgumentError("date 应为实际存在的日期，格式 YYYY-MM-DD");
  std::string day = date.get<std::string>();
  return {{"description", day + " 的简报"},
          {"messages", json::array({{{"role", "user"},
                                     {"content", {{"type", "text"}, {"text", briefTaskText({}, day)}}}}})}};
}

}  // namespace sonvella::mcp
