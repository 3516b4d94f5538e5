#pragma once
// The worker's transcriber: the local Whisper engine over the installed speech model.
#include <memory>
#include <vector>

#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/local_transcriber.h"
#include "offline-transcription/speech_model.h"

namespace sonvella {

class WhisperLocalTranscriber : public BridgeAudioTranscribing {
 public:
  explicit WhisperLocalTranscriber(LocalSpeechModel model) : core_(std::move(model)) {}

  // Loads the engine on the first file and keeps it for the life of the worker.
  std::vector<BridgeTranscriptSegment> transcribeAudioFile(
      const BridgeAudioFile& file, const BridgeTranscriptionJob& job,
      std::weak_ptr<const BridgeTranscriptionCoordinator> coordinator) override;

 private:
  LocalTranscriber core_;
};

}  // namespace sonvella
