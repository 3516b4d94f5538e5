/*
 * Bundles one recording, the skill folder and the renderer's path into a single value, and
 * converts that value to JSON and back.
 */
#include "agent-bridge/export.h"

#include "agent-bridge/service.h"
#include "foundation/json_decode.h"

namespace sonvella {

nlohmann::json BridgeRecordingExport::toJson() const {
  nlohmann::json j = {{"recording", recording.toJson()}, {"skillPackage", skillPackage.toJson()}};
  putOptional(j, "rendererExecutable", rendererExecutable);
  return j;
}

// Throws when the recording or the skill package is absent, while an absent renderer key reads
// back as nullopt.
BridgeRecordingExport BridgeRecordingExport::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording export");
  return {required<BridgeRecording>(j, "recording"), required<BridgeSkillPackage>(j, "skillPackage"),
          optional<std::string>(j, "rendererExecutable")};
}

BridgeRecordingExport BridgeService::exportRecording(std::string_view recordingID,
                                                     const std::optional<std::string>& day) const {
  // The recording first: its errors must stop the export before the skill folder is read.
  BridgeRecording recording = get(recordingID, day);
  BridgeSkillPackage package = loadSkillPackage(configuration_.assetsRoot);
  // Asked once more after the reads, since the grant can be revoked or narrowed while they run.
  authorizeRecording(recordingID);
  std::optional<std::string> renderer;
  if (configuration_.executableURL) renderer = configuration_.executableURL->string();
  return {std::move(recording), std::move(package), std::move(renderer)};
}

}  // namespace sonvella
