#pragma once
// Transcript paging: pages over the segments of a job's finished files, with a cursor bound to the
// exact set of finished files.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "offline-transcription/transcription_job.h"

namespace sonvella {

class BridgeTranscriptionCoordinator;

// Bytes of segment JSON one transcript page holds at most, well inside the 40 KB of text an
// agent client takes in one answer.
inline constexpr std::size_t kTranscriptPageTextBudget = 32768;

class TranscriptReader {
 public:
  explicit TranscriptReader(const BridgeTranscriptionCoordinator& jobs) : jobs_(jobs) {}

  // Up to `limit` (1 to 200) segments, fewer when their JSON would pass kTranscriptPageTextBudget
  // bytes (never fewer than one).
  BridgeTranscriptPage page(std::string_view jobID, const std::optional<std::string>& cursor, long long limit) const;

 private:
  const BridgeTranscriptionCoordinator& jobs_;
};

}  // namespace sonvella
