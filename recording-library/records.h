#pragma once
// The record set of a recording: manifest, segments, capture spans and receipts, with the
// checks every receiver applies before trusting them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonvella {

class LocalIntegrityError : public std::exception {
 public:
  enum class Case { invalidManifest, conflictingManifest, invalidSegment, invalidReceipt, deleted };
  explicit LocalIntegrityError(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

 private:
  Case case_;
};

struct LocalSegment {
  std::int64_t index = 0;
  std::string filename;
  std::string sha256;
  double durationSeconds = 0;
  std::int64_t byteCount = 0;
  double sampleRate = 24000.0;
  std::string encoding = "aac-lc";

  bool operator==(const LocalSegment&) const = default;
  nlohmann::json toJson() const;
  static LocalSegment fromJson(const nlohmann::json& j);
};

struct LocalCaptureSpan {
  double mediaStart = 0;
  double mediaEnd = 0;
  std::string startedAt;
  std::string timeZoneIdentifier;

  bool operator==(const LocalCaptureSpan&) const = default;
  nlohmann::json toJson() const;
  static LocalCaptureSpan fromJson(const nlohmann::json& j);
};

struct LocalManifest {
  std::int64_t protocolVersion = 3;
  std::string id;
  std::string recordedAt;
  double durationSeconds = 0;
  std::vector<LocalSegment> segments;
  bool finalized = false;
  bool interrupted = false;
  std::int64_t revision = 0;
  std::optional<std::string> timeZoneIdentifier;
  std::optional<std::vector<LocalCaptureSpan>> captureSpans;

  bool operator==(const LocalManifest&) const = default;
  nlohmann::json toJson() const;
  static LocalManifest fromJson(const nlohmann::json& j);
};

struct LocalTimeRange {
  double start = 0;
  double end = 0;

  bool operator==(const LocalTimeRange&) const = default;
  nlohmann::json toJson() const;
  static LocalTimeRange fromJson(const nlohmann::json& j);
};

struct LocalSegmentReceipt {
  std::string recordingID;
  std::int64_t index = 0;
  std::string sha256;
  std::int64_t byteCount = 0;
  std::string receivedAt;
  std::optional<std::string> repairToken;

  bool operator==(const LocalSegmentReceipt&) const = default;
  nlohmann::json toJson() const;
  static LocalSegmentReceipt fromJson(const nlohmann::json& j);
};

struct LocalRecordingReceipt {
  std::string recordingID;
  std::string manifestSha256;
  std::string receivedAt;

  bool operator==(const LocalRecordingReceipt&) const = default;
  nlohmann::json toJson() const;
  static LocalRecordingReceipt fromJson(const nlohmann::json& j);
};

// "segment-%04d.m4a" of an index.
std::string segmentFilename(std::int64_t index);

// True when the platform's time-zone database knows the IANA name.
bool isKnownTimeZone(const std::string& identifier);

void validate(const LocalSegment& segment);
void validate(const LocalManifest& manifest);
void validate(const LocalSegmentReceipt& receipt, const LocalSegment& segment, const std::string& recordingID);
void validate(const LocalRecordingReceipt& receipt, const LocalManifest& manifest);
// The same for a manifest that already passed validate(), which is not validated twice.
void validateAgainstValidManifest(const LocalRecordingReceipt& receipt, const LocalManifest& manifest);

// The manifest to keep when `incoming` arrives and `stored` is held.
LocalManifest mergeManifest(const LocalManifest& incoming, const std::optional<LocalManifest>& stored);

// SHA-256 of the manifest's canonical compact sorted-key JSON ("/" escaped).
std::string manifestDigest(const LocalManifest& manifest);

// SHA-256 of a regular file read in 1 MiB pieces; throws the file system's error. A symbolic link,
// folder, named pipe or device is refused at once (never waited on).
std::string fileDigest(const std::filesystem::path& path);

}  // namespace sonvella
