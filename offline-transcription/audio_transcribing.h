#pragma once
// The seam between the transcription worker and the speech engine.
#include <exception>
#include <memory>
#include <vector>

#include "agent-bridge/recordings.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

class BridgeTranscriptionCoordinator;

// The worker's task was cancelled (its coordinator is gone or the process was asked to stop).
// Never shown to a user; the job records it as "transcription_failed".
class TaskCancellation : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

class BridgeAudioTranscribing {
 public:
  virtual ~BridgeAudioTranscribing() = default;

  // Transcribes one audio file of the job's recording. Times are seconds from the start of the
  // recording. While it works it calls `coordinator->checkJobCanceled(job)` and lets its errors
  // pass; when the coordinator no longer exists it throws TaskCancellation.
  virtual std::vector<BridgeTranscriptSegment> transcribeAudioFile(
      const BridgeAudioFile& file, const BridgeTranscriptionJob& job,
      std::weak_ptr<const BridgeTranscriptionCoordinator> coordinator) = 0;
};

}  // namespace sonvella
