#pragma once
// The transcription checkpoint: one finished audio file of a job, written by the worker as soon as
// the file is done, so a stopped job resumes after its last finished file and readers page
// through what is finished.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent-bridge/recordings.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

// One finished audio file of a job, stored as "segment-%04d.json" in the job's folder.
struct BridgeTranscriptCheckpoint {
  std::string jobID;
  std::int64_t sourceIndex = 0;
  std::string sourceSHA256;
  std::vector<BridgeTranscriptSegment> segments;

  bool operator==(const BridgeTranscriptCheckpoint&) const = default;
  nlohmann::json toJson() const;
  static BridgeTranscriptCheckpoint fromJson(const nlohmann::json& j);
};

// "segment-0042.json"; indices above 9999 simply get more digits.
std::string checkpointFilename(std::int64_t index);

// Reads the checkpoint of audio file `index` in the job folder, never through a link and within
// the size bound; throws when it is missing, unreadable or malformed.
BridgeTranscriptCheckpoint readCheckpoint(const std::filesystem::path& jobFolder, std::int64_t index);

// Reads the checkpoint of `file` in the job folder; nullopt unless it is readable within the
// size bound and belongs to this job, index and audio digest.
std::optional<BridgeTranscriptCheckpoint> validCheckpoint(const std::filesystem::path& jobFolder,
                                                          const BridgeTranscriptionJob& job,
                                                          const BridgeAudioFile& file);

}  // namespace sonvella
