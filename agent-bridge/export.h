#pragma once
// One recording together with the skill folder and the renderer's location, for an agent that
// saves the skill into its project on first use.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "agent-bridge/recordings.h"
#include "agent-bridge/skill_package.h"

namespace sonvella {

struct BridgeRecordingExport {
  BridgeRecording recording;
  BridgeSkillPackage skillPackage;
  std::optional<std::string> rendererExecutable;  // left out when the executable is unknown

  bool operator==(const BridgeRecordingExport&) const = default;
  nlohmann::json toJson() const;
  static BridgeRecordingExport fromJson(const nlohmann::json& j);
};

}  // namespace sonvella
