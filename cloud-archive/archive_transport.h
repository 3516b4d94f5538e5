#pragma once
// The cloud side of the archive: the schema shared with the phone (zone "Recordings", record
// types "Recording", "AudioSegment" and "Deletion") and the operations the sync engine uses.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/cloud/cloud_database.h"
#include "recording-library/phone_store.h"
#include "recording-library/records.h"

namespace sonvella {

class ArchiveError : public std::exception {
 public:
  // The first three are the shared texts; the others name the cause a person can act on.
  enum class Case {
    accountChanged,
    unavailable,
    invalidCloudData,
    unknownRecording,     // neither the library nor the cloud has the id
    localCopyIncomplete,  // release of a recording not complete on this computer
    localCopyReleased,    // release of a recording already released
    cloudCopyMissing,     // the cloud lacks the recording or one of its segments
    cloudCopyDifferent,   // the cloud's manifest is not the local one
    changeFeedRepeats,    // the zone's change feed makes no progress: the sync stops
    syncTooLong,          // the sync passed its deadline; the rest waits for the next one
    recordingTooLong,     // one recording passed its deadline; the next sync goes on with it
  };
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

// A record of the change feed the archive cannot use, with the recording it belongs to.
struct ArchiveUnreadableRecord {
  std::string recordName;
  std::string recordingID;  // lower case when it is a UUID
  std::exception_ptr error;
};

// One page of the zone's change feed, decoded. Audio segment records are not part of it.
struct ArchiveChangePage {
  std::vector<ArchiveRecording> recordings;
  std::vector<ArchiveDeletion> deletions;
  std::vector<ArchiveUnreadableRecord> unreadable;
  std::string syncToken;  // ask from here for the next page (or the next sync)
  bool moreComing = false;
  // Names of the records changed or deleted on the page, of every type (failed entries included).
  std::vector<std::string> entryNames;
};

// Bounds on one walk of the change feed, so a service that keeps saying "more" cannot hold the
// library's writer lock for ever. A year at ten hour-long recordings a day is about 40,000 records
// (segment records included, 200 pages); the limits allow a hundred such years.
struct ArchiveChangeWalk {
  static constexpr int kMaxPages = 20'000;
  static constexpr std::int64_t kMaxRecords = 4'000'000;
  // Pages that bring no record this walk has not met (a record changed during the walk comes
  // again, but never whole pages of them).
  static constexpr int kMaxStalePages = 50;

  // Counts one page asked with `askedToken`; ArchiveError changeFeedRepeats when the feed makes no
  // progress: the same token back while more is coming, only records already met, or a limit passed.
  void count(const std::optional<std::string>& askedToken, const std::string& returnedToken, bool moreComing,
             const std::vector<std::string>& names);

  int pages = 0;
  int stalePages = 0;
  std::int64_t records = 0;
  std::unordered_set<std::uint64_t> seen;  // hashes of the names met
};

// The recording id a record name belongs to: the name itself for a "Recording", without
// "deleted-" for a "Deletion", the leading UUID for an "AudioSegment"; lower case when a UUID.
std::string recordingIDOfRecordName(std::string_view recordName);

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
  // One page of the zone's changes since `syncToken` (from the beginning without one). A token
  // the service no longer accepts is a CloudError zoneNotFound or invalidResponse.
  virtual ArchiveChangePage fetchChanges(const std::optional<std::string>& syncToken, std::stop_token stop) = 0;
  // The "Recording" record of one id, nullopt when the cloud has none; decoding errors are thrown.
  virtual std::optional<ArchiveRecording> fetchRecording(std::string_view recordingID, std::stop_token stop) = 0;
  // The segments of one recording about to be downloaded: their records may be looked up at once
  // (with the recording's one deletion check, `deleted` when it has one) so each download needs
  // no lookup of its own. Without it every download looks on its own.
  virtual void expectSegments(std::string_view recordingID, const std::vector<LocalSegment>& segments,
                              std::stop_token stop) {}
  // A temporary copy of the segment's audio, open, with the SHA-256 taken as it was written
  // (the segment's, else invalidCloudData). The caller owns (and removes) the copy.
  virtual IncomingSegmentFile downloadSegment(std::string_view recordingID, const LocalSegment& segment,
                                              std::stop_token stop) = 0;
  virtual void uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) = 0;
  // The "Deletion" record of one id, nullopt when the cloud has none.
  virtual std::optional<ArchiveDeletion> fetchDeletion(std::string_view recordingID, std::stop_token stop) = 0;
};

// The transport over a cloud database (the embedded one or the user's iCloud). Operations run one
// at a time. Downloads are written into `temporaryFolder`, which should be on the library's file
// system so intake can move them instead of copying.
class CloudKitArchiveTransport : public RecordingArchiveTransport {
 public:
  static constexpr const char* kZoneName = "Recordings";

  CloudKitArchiveTransport(std::shared_ptr<cloud::CloudDatabase> database, std::filesystem::path temporaryFolder);

  std::string accountIdentifier(std::stop_token stop) override;
  void prepare(std::stop_token stop) override;
  void uploadSegment(std::string_view recordingID, const LocalSegment& segment, const std::filesystem::path& file,
                     std::stop_token stop) override;
  void uploadRecording(const ArchiveRecording& recording, std::stop_token stop) override;
  ArchiveChangePage fetchChanges(const std::optional<std::string>& syncToken, std::stop_token stop) override;
  std::optional<ArchiveRecording> fetchRecording(std::string_view recordingID, std::stop_token stop) override;
  void expectSegments(std::string_view recordingID, const std::vector<LocalSegment>& segments,
                      std::stop_token stop) override;
  IncomingSegmentFile downloadSegment(std::string_view recordingID, const LocalSegment& segment,
                                      std::stop_token stop) override;
  void uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) override;
  std::optional<ArchiveDeletion> fetchDeletion(std::string_view recordingID, std::stop_token stop) override;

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
  // The record of that name, nullopt for CloudKit's unknown-item answer.
  std::optional<cloud::CloudRecord> findRecord(const std::string& name, std::stop_token stop);
  void saveUnlessDeleted(std::string_view recordingID, const cloud::CloudRecord& record, std::stop_token stop);
  // Runs one call of the database; a missing zone makes the next prepare save it again.
  template <class Call>
  auto zoneCall(Call&& call) -> decltype(call());

  std::shared_ptr<cloud::CloudDatabase> database_;
  std::filesystem::path temporaryFolder_;
  std::recursive_mutex mutex_;  // one operation at a time
  bool prepared_ = false;
  // Segment records of the recording expectSegments looked up, taken by its downloads. Download
  // addresses do not last for ever: an old lookup is not used.
  struct ExpectedSegments {
    std::string recordingID;
    std::chrono::steady_clock::time_point lookedUp;
    std::map<std::string, cloud::CloudRecordResult> records;  // by record name
  };
  std::optional<ExpectedSegments> expected_;
};

}  // namespace sonvella
