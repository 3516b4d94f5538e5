// The local engine's fingerprint, apart from the engine itself, so that programs which only
// read the store (the desktop app) do not link the speech engine.
#include "offline-transcription/whisper_local_transcriber.h"

namespace sonvella {

std::optional<TranscriptFingerprint> whisperTranscriptFingerprint(const LocalSpeechModel& model,
                                                                  const speech::DecodingOptions& options) {
  auto installed = model.installedManifest();
  if (!installed) return std::nullopt;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : installed->files) {
    if (const auto* derived = installed->derivedFrom(file.path))
      files.push_back({{"path", derived->path}, {"sha256", derived->sha256.value_or("")}});
    else
      files.push_back({{"path", file.path}, {"sha256", file.sha256}});
  }
  // Thread count is left out: it changes the speed, not the text.
  nlohmann::json decoding = {{"temperature", options.temperature},
                             {"temperatureIncrement", options.temperatureIncrement},
                             {"bestOf", options.bestOf},
                             {"compressionRatioThreshold", options.compressionRatioThreshold},
                             {"logProbabilityThreshold", options.logProbabilityThreshold},
                             {"noSpeechThreshold", options.noSpeechThreshold},
                             {"voiceActivityDetection", true}};
  return TranscriptFingerprint{installed->modelID,
                               {{"engineVersion", installed->engineVersion},
                                {"modelRevision", installed->modelRevision},
                                {"tokenizerRevision", installed->tokenizerRevision},
                                {"files", files},
                                {"decoding", decoding}}};
}

}  // namespace sonvella
