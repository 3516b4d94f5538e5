#pragma once
// The seven MCP tools. Each reads its arguments leniently and runs the same BridgeService
// operation as the matching command, returning the structured result as a JSON value.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/service.h"

namespace sonvella::mcp {

// A tool's `arguments` object; anything that is not an object reads as empty.
class ToolArguments {
 public:
  explicit ToolArguments(const nlohmann::json& arguments);

  // A string, else invalidArgument whose detail is the argument name.
  std::string requiredString(std::string_view name) const;
  // A string, else absent.
  std::optional<std::string> optionalString(std::string_view name) const;
  // An integer, else `fallback`; the operation applies its own range check.
  long long limit(long long fallback) const;

 private:
  const nlohmann::json* find(std::string_view name) const;
  nlohmann::json arguments_;
};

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
