/*
 * Builds the Whisper transcriber and the fingerprint of its output from the speech model under one
 * stateRoot; both functions must keep using the same folder, or the fingerprint would describe
 * another model's transcripts.
 */
#include "agent-tool/worker_transcriber.h"

#include "offline-transcription/whisper_local_transcriber.h"

namespace sonvella {

std::unique_ptr<BridgeAudioTranscribing> makeWorkerTranscriber(const BridgeConfiguration& configuration) {
  return std::make_unique<WhisperLocalTranscriber>(LocalSpeechModel(configuration.stateRoot));
}

std::optional<TranscriptFingerprint> workerFingerprint(const BridgeConfiguration& configuration) {
  return whisperTranscriptFingerprint(LocalSpeechModel(configuration.stateRoot));
}

}  // namespace sonvella
