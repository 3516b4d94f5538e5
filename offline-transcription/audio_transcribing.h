#pragma once
// The seam between transcription (jobs and background) and the speech engine.
#include <functional>
#include <optional>
#include <vector>

#include "agent-bridge/recordings.h"
#include "foundation/cancellation.h"
#include "offline-transcription/transcript_store.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

class BridgeAudioTranscribing {
 public:
  virtual ~BridgeAudioTranscribing() = default;

  // Transcribes one audio file of a recording. Times are seconds from the start of the
  // recording. While it works it calls `checkCanceled`, which throws to stop it, and lets its
  // errors pass.
  virtual std::vector<BridgeTranscriptSegment> transcribeAudioFile(const BridgeAudioFile& file,
                                                                   const std::function<void()>& checkCanceled) = 0;

  // What decides this transcriber's output besides the audio; nothing when it cannot say (the
  // model is not prepared), and then nothing it makes is stored for others.
  virtual std::optional<TranscriptFingerprint> fingerprint() const = 0;
};

}  // namespace sonvella
