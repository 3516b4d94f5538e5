#pragma once
// Handoff folders: every recording a client may read, verified, with the skill folder and a
// readme, for clients that work on a project folder instead of running a local server.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent-bridge/bridge_configuration.h"
#include "agent-bridge/recordings.h"

namespace sonvella {

struct BridgeHandoffManifest {
  std::int64_t schemaVersion = 1;
  std::string skill = "daily-audio-brief";
  std::string skillVersion = "1.0.0";
  std::string createdAt;
  std::optional<std::string> requestedDay;
  std::vector<BridgeRecording> recordings;
  bool complete = false;
  std::string instruction;

  bool operator==(const BridgeHandoffManifest&) const = default;
  nlohmann::json toJson() const;
  static BridgeHandoffManifest fromJson(const nlohmann::json& j);
};

// Every word in single quotes, a quote inside a word as '\'' , joined by spaces: one POSIX shell
// command line whatever the paths contain.
std::string shellCommandLine(const std::vector<std::string>& words);

// The readme of a handoff folder; the command block only when the executable is known.
std::string handoffReadme(const std::string& briefTask, const BridgeConfiguration& configuration,
                          const std::string& clientID, const std::filesystem::path& credentialURL);

}  // namespace sonvella
