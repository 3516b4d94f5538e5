#pragma once
// The cloud side of the archive: the schema shared with the phone (zone "Recordings", record
// types "Recording", "AudioSegment" and "Deletion") and the eight operations the sync engine uses.
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/cloud_database.h"
#include "recording-library/records.h"

namespace sonvella {

class ArchiveError : public std::exception {
 public:
  enum class Case { accountChanged, unavailable, invalidCloudData };
  explicit ArchiveError(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

 private:
  Case case_;
};

// The payload of a "Recording" record.
struct ArchiveRecording {
  LocalManifest manifest;
  std::optional<std::string> title;
  std::string updatedAt;

  bool operator==(const ArchiveRecording&) const = default;
  nlohmann::json toJson() const;
  static ArchiveRecording fromJson(const nlohmann::json& j);
};

// The payload of a "Deletion" record.
struct ArchiveDeletion {
  std::string id;
  std::string createdAt;
  std::vector<std::string> segmentFilenames;  // ascending, no duplicates

  bool operator==(const ArchiveDeletion&) const = default;
  nlohmann::json toJson() const;
  static ArchiveDeletion fromJson(const nlohmann::json& j);
};

// Compact sorted-key JSON of a payload: the bytes stored in the cloud and digested by the phone.
std::string archivePayload(const nlohmann::json& value);

class RecordingArchiveTransport {
 public:
  virtual ~RecordingArchiveTransport() = default;

  virtual std::string accountIdentifier(std::stop_token stop) = 0;
  virtual void prepare(std::stop_token stop) = 0;
  virtual void uploadSegment(std::string_view recordingID, const LocalSegment& segment,
                             const std::filesystem::path& file, std::stop_token stop) = 0;
  virtual void uploadRecording(const ArchiveRecording& recording, std::stop_token stop) = 0;
  virtual std::vector<ArchiveRecording> fetchRecordings(std::stop_token stop) = 0;
  // A temporary copy of the segment's audio, owned (and removed) by the caller.
  virtual std::filesystem::path downloadSegment(std::string_view recordingID, const LocalSegment& segment,
                                                std::stop_token stop) = 0;
  virtual void uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) = 0;
  virtual std::vector<ArchiveDeletion> fetchDeletions(std::stop_token stop) = 0;
};

// The transport over a cloud database (the embedded one or the user's iCloud). Operations run one
// at a time. Downloads are written into `temporaryFolder`, which should be on the library's file
// system so intake can move them instead of copying.
class CloudKitArchiveTransport : public RecordingArchiveTransport {
 public:
  static constexpr const char* kZoneName = "Recordings";
  static constexpr const char* kSubscriptionID = "recordings-changed";

  CloudKitArchiveTransport(std::shared_ptr<cloud::CloudDatabase> database, std::filesystem::path temporaryFolder);

  std::string accountIdentifier(std::stop_token stop) override;
  void prepare(std::stop_token stop) override;
  void uploadSegment(std::string_view recordingID, const LocalSegment& segment, const std::filesystem::path& file,
                     std::stop_token stop) override;
  void uploadRecording(const ArchiveRecording& recording, std::stop_token stop) override;
  std::vector<ArchiveRecording> fetchRecordings(std::stop_token stop) override;
  std::filesystem::path downloadSegment(std::string_view recordingID, const LocalSegment& segment,
                                        std::stop_token stop) override;
  void uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) override;
  std::vector<ArchiveDeletion> fetchDeletions(std::stop_token stop) override;

  // Record names of the schema.
  static std::string recordingRecordName(std::string_view recordingID);
  static std::string segmentRecordName(std::string_view recordingID, std::string_view filename);
  static std::string deletionRecordName(std::string_view recordingID);

  // Prefix of the downloaded copies, so a sync can remove what an interrupted one left.
  static constexpr const char* kDownloadPrefix = "download-";

 private:
  cloud::CloudRecord fetchOrCreateRecord(const std::string& type, const std::string& name, std::stop_token stop);
  bool deletionExists(std::string_view recordingID, std::stop_token stop);
  std::vector<cloud::CloudRecord> zoneRecords(const std::string& type, const std::optional<std::string>& recordingID,
                                              std::stop_token stop);
  // Every payload record of a type, decoded; invalidCloudData for one without payload bytes.
  template <class Payload>
  std::vector<Payload> payloads(const std::string& type, std::stop_token stop);
  void saveUnlessDeleted(std::string_view recordingID, const cloud::CloudRecord& record, std::stop_token stop);

  std::shared_ptr<cloud::CloudDatabase> database_;
  std::filesystem::path temporaryFolder_;
  std::recursive_mutex mutex_;  // one operation at a time
  bool prepared_ = false;
};

}  // namespace sonvella
