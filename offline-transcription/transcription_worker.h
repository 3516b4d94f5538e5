#pragma once
// The detached worker's loop: one job, one audio file at a time, one checkpoint per file.
#include <string_view>
#include <vector>

#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

class BridgeTranscriptionCoordinator;

class TranscriptionWorker {
 public:
  // `jobs` must be owned by a shared_ptr: transcribers get a weak reference to it.
  explicit TranscriptionWorker(const BridgeTranscriptionCoordinator& jobs) : jobs_(jobs) {}

  // Runs the job until it is complete, fails or is cancelled. Ends quietly when another worker
  // owns the job or the job is already finished.
  void run(std::string_view jobID, BridgeAudioTranscribing& transcriber) const;

 private:
  // Writes the file's checkpoint under the maintenance lock, unless the job was cancelled.
  void writeCheckpoint(const BridgeTranscriptionJob& job, const BridgeAudioFile& file,
                       std::vector<BridgeTranscriptSegment> segments) const;

  const BridgeTranscriptionCoordinator& jobs_;
};

}  // namespace sonvella
