#pragma once
// The seam between the transcription worker and the speech engine.
#include <memory>
#include <vector>

#include "agent-bridge/recordings.h"
#include "foundation/cancellation.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

class BridgeTranscriptionCoordinator;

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
