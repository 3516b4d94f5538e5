#pragma once
// The worker's transcriber: the local Whisper engine over the installed speech model.
#include <functional>
#include <optional>
#include <vector>

#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/local_transcriber.h"
#include "offline-transcription/speech_model.h"

namespace sonvella {

// What decides the local engine's text: the model ID, the engine and model revisions, every
// installed model file's digest as recorded at installation, and the decoding options. Read
// without hashing; nothing when no model is installed.
std::optional<TranscriptFingerprint> whisperTranscriptFingerprint(const LocalSpeechModel& model,
                                                                  const speech::DecodingOptions& options = {});

class WhisperLocalTranscriber : public BridgeAudioTranscribing {
 public:
  explicit WhisperLocalTranscriber(LocalSpeechModel model) : core_(std::move(model)) {}

  // Loads the engine on the first file and keeps it for the life of the process.
  std::vector<BridgeTranscriptSegment> transcribeAudioFile(const BridgeAudioFile& file,
                                                           const std::function<void()>& checkCanceled) override;
  std::optional<TranscriptFingerprint> fingerprint() const override;

 private:
  LocalTranscriber core_;
};

}  // namespace sonvella
