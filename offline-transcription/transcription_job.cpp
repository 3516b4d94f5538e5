#include "offline-transcription/transcription_job.h"

#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

namespace sonvella {

namespace {

constexpr const char* kStatusNames[] = {"queued", "running", "paused", "complete", "failed", "canceled"};

BridgeJobStatus requiredStatus(const nlohmann::json& j, std::string_view key) {
  auto status = parseJobStatus(required<std::string>(j, key));
  if (!status) throw JsonDecodingError("unknown job status");
  return *status;
}

nlohmann::json indicesJson(const std::set<std::int64_t>& indices) {
  nlohmann::json array = nlohmann::json::array();
  for (auto index : indices) array.push_back(index);
  return array;
}

}  // namespace

const char* toString(BridgeJobStatus status) { return kStatusNames[static_cast<int>(status)]; }

std::optional<BridgeJobStatus> parseJobStatus(std::string_view text) {
  for (int i = 0; i < 6; ++i) {
    if (text == kStatusNames[i]) return static_cast<BridgeJobStatus>(i);
  }
  return std::nullopt;
}

nlohmann::json BridgeTranscriptionJob::toJson() const {
  nlohmann::json j = {{"version", version},
                      {"id", id},
                      {"clientID", clientID},
                      {"recordingID", recordingID},
                      {"manifestSHA256", manifestSHA256},
                      {"status", toString(status)},
                      {"modelID", modelID},
                      {"totalSegments", totalSegments},
                      {"completedIndices", indicesJson(completedIndices)},
                      {"durationSeconds", durationSeconds},
                      {"coveredSeconds", coveredSeconds},
                      {"createdAt", createdAt},
                      {"updatedAt", updatedAt}};
  putOptional(j, "errorCode", errorCode);
  putOptional(j, "message", message);
  return j;
}

BridgeTranscriptionJob BridgeTranscriptionJob::fromJson(const nlohmann::json& j) {
  expectObject(j, "job");
  BridgeTranscriptionJob job;
  job.version = required<std::int64_t>(j, "version");
  job.id = required<std::string>(j, "id");
  job.clientID = required<std::string>(j, "clientID");
  job.recordingID = required<std::string>(j, "recordingID");
  job.manifestSHA256 = required<std::string>(j, "manifestSHA256");
  job.status = requiredStatus(j, "status");
  job.modelID = required<std::string>(j, "modelID");
  job.totalSegments = required<std::int64_t>(j, "totalSegments");
  job.completedIndices = required<std::set<std::int64_t>>(j, "completedIndices");
  job.durationSeconds = required<double>(j, "durationSeconds");
  job.coveredSeconds = required<double>(j, "coveredSeconds");
  job.createdAt = required<std::string>(j, "createdAt");
  job.updatedAt = required<std::string>(j, "updatedAt");
  job.errorCode = optional<std::string>(j, "errorCode");
  job.message = optional<std::string>(j, "message");
  return job;
}

nlohmann::json jobStatusDocument(const BridgeTranscriptionJob& job) {
  nlohmann::json document = job.toJson();
  document["complete"] = job.isFinished();
  document["fraction"] = job.totalSegments < 1 ? 0.0
                                               : static_cast<double>(job.completedIndices.size()) /
                                                     static_cast<double>(job.totalSegments);
  return document;
}

nlohmann::json BridgeTranscriptSegment::toJson() const {
  nlohmann::json j = {{"sourceIndex", sourceIndex},
                      {"startSeconds", startSeconds},
                      {"endSeconds", endSeconds},
                      {"text", text}};
  putOptional(j, "averageLogProbability", averageLogProbability);
  putOptional(j, "noSpeechProbability", noSpeechProbability);
  putOptional(j, "requiresReview", requiresReview);
  return j;
}

BridgeTranscriptSegment BridgeTranscriptSegment::fromJson(const nlohmann::json& j) {
  expectObject(j, "transcript segment");
  return {required<std::int64_t>(j, "sourceIndex"),   required<double>(j, "startSeconds"),
          required<double>(j, "endSeconds"),          required<std::string>(j, "text"),
          optional<double>(j, "averageLogProbability"), optional<double>(j, "noSpeechProbability"),
          optional<bool>(j, "requiresReview")};
}

nlohmann::json BridgeTranscriptPage::toJson() const {
  nlohmann::json j = {{"jobID", jobID},
                      {"recordingID", recordingID},
                      {"segments", toJsonArray(segments)},
                      {"complete", complete},
                      {"transcriptionStatus", toString(transcriptionStatus)},
                      {"coveredSeconds", coveredSeconds},
                      {"totalSeconds", totalSeconds},
                      {"machineGenerated", machineGenerated}};
  putOptional(j, "nextCursor", nextCursor);
  return j;
}

BridgeTranscriptPage BridgeTranscriptPage::fromJson(const nlohmann::json& j) {
  expectObject(j, "transcript page");
  BridgeTranscriptPage page;
  page.jobID = required<std::string>(j, "jobID");
  page.recordingID = required<std::string>(j, "recordingID");
  page.segments = required<std::vector<BridgeTranscriptSegment>>(j, "segments");
  page.nextCursor = optional<std::string>(j, "nextCursor");
  page.complete = required<bool>(j, "complete");
  page.transcriptionStatus = requiredStatus(j, "transcriptionStatus");
  page.coveredSeconds = required<double>(j, "coveredSeconds");
  page.totalSeconds = required<double>(j, "totalSeconds");
  page.machineGenerated = required<bool>(j, "machineGenerated");
  return page;
}

nlohmann::json BridgeTranscriptCursor::toJson() const {
  return {{"version", version}, {"offset", offset}, {"jobID", jobID}, {"checkpoint", checkpoint}};
}

BridgeTranscriptCursor BridgeTranscriptCursor::fromJson(const nlohmann::json& j) {
  expectObject(j, "cursor");
  return {required<std::int64_t>(j, "version"), required<std::int64_t>(j, "offset"),
          required<std::string>(j, "jobID"), required<std::string>(j, "checkpoint")};
}

std::string BridgeTranscriptCursor::encode() const { return base64Encode(writeJson(toJson(), kCompactJson)); }

std::string checkpointDigest(const BridgeTranscriptionJob& job) {
  return sha256Hex(writeJson(indicesJson(job.completedIndices), kCompactJson));
}

}  // namespace sonvella
