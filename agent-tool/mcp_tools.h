#pragma once
// The seven MCP tools. Each checks its arguments against the tool's input schema and runs the
// same BridgeService operation as the matching command, returning the structured result.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent-bridge/service.h"

namespace sonvella::mcp {

// An argument the tool's input schema refuses: an unknown name, a wrong type or a date that does
// not exist. Reported with the machine code "invalid_params"; `what()` is the Chinese message.
class ToolArgumentError : public std::runtime_error {
 public:
  explicit ToolArgumentError(const std::string& detail) : std::runtime_error("参数不正确：" + detail) {}
};

// A tool's `arguments` object; anything that is not an object reads as empty.
class ToolArguments {
 public:
  // Throws ToolArgumentError for a name `inputSchema` does not declare, a value of another type
  // than declared, or a `date` of the right shape that is not a calendar day. Range and shape
  // checks stay with the operation, as on the command line.
  ToolArguments(const nlohmann::json& arguments, const nlohmann::json& inputSchema);

  // A string, else invalidArgument whose detail is the argument name.
  std::string requiredString(std::string_view name) const;
  std::optional<std::string> optionalString(std::string_view name) const;
  // The integer given, else `fallback`; the operation applies its own range check.
  long long limit(long long fallback) const;

 private:
  const nlohmann::json* find(std::string_view name) const;
  nlohmann::json arguments_;
};

// "YYYY-MM-DD" in ASCII digits, and that text naming a day of the Gregorian calendar.
bool hasDayShape(std::string_view text);
bool isCalendarDay(std::string_view text);

// The seven tool descriptors in their fixed order, each with input and output schema.
const nlohmann::json& toolDescriptors();

// The recording as agents receive it over MCP: the manifest without its per-segment list, which
// `audio` and `missingIndices` already carry (it doubled a long recording's answer).
nlohmann::json recordingResult(const BridgeRecording& recording);

// The skill files as an export lists them: path, resource URI, type and size, without the text.
nlohmann::json skillFileList(const BridgeSkillPackage& package);
// The skill folder as MCP resources "daily-audio://skills/daily-audio-brief/<path>".
nlohmann::json skillResources(const BridgeService& service);
// The text of one resource; nullopt for a URI that names none.
std::optional<nlohmann::json> readSkillResource(const BridgeService& service, std::string_view uri);

// The one prompt, "今天的简报", and its messages for the `prompts/get` params; ToolArgumentError
// for another name or a date that is missing or not a calendar day.
nlohmann::json promptDescriptors();
nlohmann::json dailyBriefPrompt(const nlohmann::json& params);

using ToolHandler = nlohmann::json (*)(BridgeService& service, const ToolArguments& arguments);

nlohmann::json recordingsList(BridgeService& service, const ToolArguments& arguments);
nlohmann::json recordingGet(BridgeService& service, const ToolArguments& arguments);
nlohmann::json recordingExport(BridgeService& service, const ToolArguments& arguments);

// Transcription tools, in mcp_transcription_tools.cpp: the one place that connects the MCP
// server to the transcription jobs.
nlohmann::json transcriptionStart(BridgeService& service, const ToolArguments& arguments);
nlohmann::json transcriptionStatus(BridgeService& service, const ToolArguments& arguments);
nlohmann::json transcriptRead(BridgeService& service, const ToolArguments& arguments);
nlohmann::json transcriptionCancel(BridgeService& service, const ToolArguments& arguments);

}  // namespace sonvella::mcp
