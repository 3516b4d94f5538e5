/*
 * Turns a finished audio file's transcript into a JSON file in the job folder and back. Readers
 * get either a strict read that throws or, through validCheckpoint, a lenient one that treats a
 * failed read and a checkpoint of other audio alike, as not there.
 */
#include "offline-transcription/transcription_checkpoint.h"

#include <cstdio>

#include "agent-bridge/bridge_files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

namespace sonvella {
namespace fs = std::filesystem;

nlohmann::json BridgeTranscriptCheckpoint::toJson() const {
  return {{"jobID", jobID}, {"sourceIndex", sourceIndex}, {"sourceSHA256", sourceSHA256},
          {"segments", toJsonArray(segments)}};
}

BridgeTranscriptCheckpoint BridgeTranscriptCheckpoint::fromJson(const nlohmann::json& j) {
  expectObject(j, "checkpoint");
  return {required<std::string>(j, "jobID"), required<std::int64_t>(j, "sourceIndex"),
          required<std::string>(j, "sourceSHA256"),
          required<std::vector<BridgeTranscriptSegment>>(j, "segments")};
}

std::string checkpointFilename(std::int64_t index) {
  // The longest 64-bit number takes 20 characters with its sign; with 13 for the fixed parts and
  // the terminator that makes 34, so the name is not cut.
  char name[48];
  std::snprintf(name, sizeof name, "segment-%04lld.json", static_cast<long long>(index));
  return name;
}

BridgeTranscriptCheckpoint readCheckpoint(const fs::path& jobFolder, std::int64_t index) {
  return readBoundedJSON<BridgeTranscriptCheckpoint>(containedFileURL(checkpointFilename(index), jobFolder, false),
                                                     kJobFileByteLimit);
}

std::optional<BridgeTranscriptCheckpoint> validCheckpoint(const fs::path& jobFolder, const BridgeTranscriptionJob& job,
                                                          const BridgeAudioFile& file) {
  try {
    auto checkpoint = readCheckpoint(jobFolder, file.index);
    // The digest check matters when the index matches but the audio behind it has changed.
    if (checkpoint.jobID != job.id || checkpoint.sourceSHA256 != file.sha256 || checkpoint.sourceIndex != file.index)
      return std::nullopt;
    return checkpoint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace sonvella
