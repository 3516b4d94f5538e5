/*
 * Adapts the local transcription engine to the bridge's interface: a bridge file record becomes
 * the engine's input, the engine's segments become bridge segments, and the fingerprint comes from
 * the engine's own model.
 */
#include "offline-transcription/whisper_local_transcriber.h"

namespace sonvella {

std::vector<BridgeTranscriptSegment> WhisperLocalTranscriber::transcribeAudioFile(
    const BridgeAudioFile& file, const std::function<void()>& checkCanceled) {
  LocalAudioInput input{file.path, static_cast<int>(file.index), file.startSeconds, file.durationSeconds};
  std::vector<BridgeTranscriptSegment> segments;
  // Segments are taken by mutable reference so that each text can be moved out.
  for (LocalTranscriptSegment& s : core_.transcribeFile(input, checkCanceled)) {
    segments.push_back(BridgeTranscriptSegment{s.sourceIndex, s.startSeconds, s.endSeconds, std::move(s.text),
                                               s.averageLogProbability, s.noSpeechProbability, s.requiresReview});
  }
  return segments;
}

std::optional<TranscriptFingerprint> WhisperLocalTranscriber::fingerprint() const {
  return whisperTranscriptFingerprint(core_.model());
}

}  // namespace sonvella
