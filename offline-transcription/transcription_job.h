#pragma once
// Transcription jobs, transcript segments and pages: the records the worker writes and agents read
// (the checkpoints are in transcription_checkpoint.h).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella {

// The one model every job is transcribed with.
inline constexpr const char* kTranscriptionModelID = "openai_whisper-large-v3-v20240930_626MB";

// Job files and checkpoints are refused above this size.
inline constexpr std::uintmax_t kJobFileByteLimit = 8388608;

enum class BridgeJobStatus { queued, running, paused, complete, failed, canceled };

const char* toString(BridgeJobStatus status);
std::optional<BridgeJobStatus> parseJobStatus(std::string_view text);

struct BridgeTranscriptionJob {
  std::int64_t version = 1;
  std::string id;
  std::string clientID;
  std::string recordingID;
  std::string manifestSHA256;
  BridgeJobStatus status = BridgeJobStatus::queued;
  std::string modelID = kTranscriptionModelID;
  std::int64_t totalSegments = 0;
  std::set<std::int64_t> completedIndices;
  double durationSeconds = 0;
  double coveredSeconds = 0;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> errorCode;
  std::optional<std::string> message;

  bool operator==(const BridgeTranscriptionJob&) const = default;
  // True when every segment has a valid checkpoint and the job says so.
  bool isFinished() const {
    return status == BridgeJobStatus::complete &&
           static_cast<std::int64_t>(completedIndices.size()) == totalSegments;
  }
  nlohmann::json toJson() const;
  static BridgeTranscriptionJob fromJson(const nlohmann::json& j);
};

// What agents see of a job: the job plus `complete` and `fraction`.
nlohmann::json jobStatusDocument(const BridgeTranscriptionJob& job);

struct BridgeTranscriptSegment {
  std::int64_t sourceIndex = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  std::string text;
  std::optional<double> averageLogProbability;
  std::optional<double> noSpeechProbability;
  std::optional<bool> requiresReview;

  bool operator==(const BridgeTranscriptSegment&) const = default;
  nlohmann::json toJson() const;
  static BridgeTranscriptSegment fromJson(const nlohmann::json& j);
};

struct BridgeTranscriptPage {
  std::string jobID;
  std::string recordingID;
  std::vector<BridgeTranscriptSegment> segments;
  std::optional<std::string> nextCursor;
  bool complete = false;
  BridgeJobStatus transcriptionStatus = BridgeJobStatus::queued;
  double coveredSeconds = 0;
  double totalSeconds = 0;
  bool machineGenerated = true;

  bool operator==(const BridgeTranscriptPage&) const = default;
  nlohmann::json toJson() const;
  static BridgeTranscriptPage fromJson(const nlohmann::json& j);
};

// The content of a transcript cursor; the cursor text is Base64 of its compact JSON.
struct BridgeTranscriptCursor {
  std::int64_t version = 1;
  std::int64_t offset = 0;
  std::string jobID;
  std::string checkpoint;

  bool operator==(const BridgeTranscriptCursor&) const = default;
  nlohmann::json toJson() const;
  static BridgeTranscriptCursor fromJson(const nlohmann::json& j);
  std::string encode() const;
};

// SHA-256 of the compact JSON array of the job's completed indices in ascending order; binds a
// cursor to one transcript state.
std::string checkpointDigest(const BridgeTranscriptionJob& job);

}  // namespace sonvella
