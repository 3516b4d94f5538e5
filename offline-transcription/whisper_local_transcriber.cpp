#include "offline-transcription/whisper_local_transcriber.h"

#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {

std::vector<BridgeTranscriptSegment> WhisperLocalTranscriber::transcribeAudioFile(
    const BridgeAudioFile& file, const BridgeTranscriptionJob& job,
    std::weak_ptr<const BridgeTranscriptionCoordinator> coordinator) {
  // Runs on the worker's thread and, while decoding, on the engine's threads.
  auto checkCanceled = [&coordinator, &job]() {
    auto strong = coordinator.lock();
    if (!strong) throw TaskCancellation();
    strong->checkJobCanceled(job);
  };
  LocalAudioInput input{file.path, static_cast<int>(file.index), file.startSeconds, file.durationSeconds};
  std::vector<BridgeTranscriptSegment> segments;
  for (LocalTranscriptSegment& s : core_.transcribeFile(input, checkCanceled)) {
    segments.push_back(BridgeTranscriptSegment{s.sourceIndex, s.startSeconds, s.endSeconds, std::move(s.text),
                                               s.averageLogProbability, s.noSpeechProbability, s.requiresReview});
  }
  return segments;
}

}  // namespace sonvella
