#pragma once
// The transcriber the worker and background transcription run with, and the fingerprint of its
// output. Kept in a file of its own so that a test build of the tool can link a scripted
// transcriber in its place (it must then define both functions).
#include <memory>
#include <optional>

#include "agent-tool/command_line.h"
#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/library_recordings.h"

namespace sonvella {

std::unique_ptr<BridgeAudioTranscribing> makeWorkerTranscriber(const BridgeConfiguration& configuration);
// The fingerprint of what makeWorkerTranscriber's transcriber makes; nothing without a model.
std::optional<TranscriptFingerprint> workerFingerprint(const BridgeConfiguration& configuration);

// A coordinator over the service's library that reads the state folder's transcript store.
inline std::shared_ptr<BridgeTranscriptionCoordinator> makeAgentCoordinator(const BridgeService& service) {
  auto coordinator = makeTranscriptionCoordinator(service);
  coordinator->useTranscriptStore(workerFingerprint(service.configuration()));
  return coordinator;
}

}  // namespace sonvella
