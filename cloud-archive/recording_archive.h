#pragma once
// Keeps the local library and the cloud archive in step: the phone uploads what it received, the
// computer takes in what the phone uploaded. One operation at a time; what was stored stays
// stored on every error.
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/segment_verification_memory.h"
#include "recording-library/phone_store.h"

namespace sonvella {

// "archive-state.json" at the library root. The receiving keys are optional in the file, so a
// state written before they existed still loads.
struct ArchiveState {
  std::optional<std::string> account;
  std::set<std::string> uploadedSegments;               // id + "/" + index + "/" + digest
  std::map<std::string, std::string> uploadedManifests;  // id -> SHA-256 of the last uploaded payload
  std::set<std::string> uploadedDeletions;
  std::optional<std::string> lastCompletedAt;
  // Where the next sync asks the zone's change feed from; absent: a walk from the beginning.
  std::optional<std::string> zoneSyncToken;
  // End of the last walk from the beginning; one runs at least once a day.
  std::optional<std::string> lastFullWalkAt;
  std::map<std::string, std::string> appliedDeletions;  // lower-case id -> the Deletion's createdAt
  // Record names the last syncs could not take in, fetched again by the next sync even though the
  // token has moved past them.
  std::set<std::string> retryRecords;
  // Lower-case ids of the recordings this library took in from this cloud: a Deletion there
  // removes only these.
  std::set<std::string> cloudRecordings;
  // The service asked us to wait (THROTTLED, TRY_AGAIN_LATER): no sync asks it anything before.
  std::optional<std::string> notBefore;

  bool operator==(const ArchiveState&) const = default;
  nlohmann::json toJson() const;
  static ArchiveState fromJson(const nlohmann::json& j);
};

// A cloud recording (or deletion) a sync could not take in; the next sync tries it again.
struct ArchiveRecordingFailure {
  std::string recordingID;  // as the cloud names it, lower case when it is a UUID
  std::string reason;       // Chinese, from userMessage()
  std::string detail;       // English, for --verbose and the app's log
  bool operator==(const ArchiveRecordingFailure&) const = default;
};

struct ArchiveSyncReport {
  std::vector<ArchiveRecordingFailure> failures;  // recordings (and deletions) not taken in
  std::size_t failuresNotListed = 0;              // beyond maxFailuresKept: counted only
};

// A sync that does not ask the service before the time it asked for. Its text says when.
class ArchiveNotYetError : public std::exception {
 public:
  ArchiveNotYetError(std::chrono::system_clock::time_point notBefore, std::string detail);
  std::chrono::system_clock::time_point notBefore() const { return notBefore_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::chrono::system_clock::time_point notBefore_;
  std::string message_;
  std::string detail_;
};

// Whether an error met while taking in one cloud recording ends only that recording (its data,
// its audio, the store's refusal of it) rather than the whole sync (account, sign-in, network,
// full disk, the writer lock, cancellation, throttling).
bool belongsToOneRecording(std::exception_ptr error);

// What one sync, download or release did, for summaries and progress lines.
struct ArchiveProgress {
  virtual ~ArchiveProgress() = default;
  virtual void recordingReceived(const std::string& id) {}
  virtual void segmentDownloaded(const std::string& id, const LocalSegment& segment) {}
  virtual void deletionApplied(const std::string& id) {}
  // A cloud Deletion left something here: the whole recording (it did not come from this cloud,
  // `files` empty) or the user's own files from its "exports" folder, moved to `files`.
  virtual void deletionKept(const std::string& id, const std::vector<std::filesystem::path>& files) {}
};

struct ArchiveOptions {
  // Re-hash a stored segment only when its file changed, or in the daily full pass.
  bool verificationMemory = true;
  // A sync, and one recording within it, stop after these; the rest waits for the next sync.
  // A real day (ten hour-long recordings, about 300 MB) takes minutes even on a slow link.
  std::chrono::milliseconds syncDeadline{std::chrono::hours(6)};
  std::chrono::milliseconds recordingDeadline{std::chrono::hours(2)};
  // Failures a sync keeps by name (in its report and for the next sync to retry); more are counted.
  std::size_t maxFailuresKept = 1000;
};

class RecordingArchive {
 public:
  enum class Role { phone, receiver };
  using Options = ArchiveOptions;

  // Throws when the state file exists but cannot be read or decoded. The store hashes stored
  // segments through this archive's verification memory while the archive exists.
  RecordingArchive(const LocalPhoneStore& store, std::shared_ptr<RecordingArchiveTransport> transport, Role role,
                   Options options = {});
  ~RecordingArchive();
  RecordingArchive(const RecordingArchive&) = delete;
  RecordingArchive& operator=(const RecordingArchive&) = delete;

  // A second sync while one runs returns at once, with an empty report. Recordings that cannot be
  // taken in are reported and retried by the next sync; other errors end the sync.
  ArchiveSyncReport sync(std::stop_token stop = {}, ArchiveProgress* progress = nullptr);
  // Brings back a released recording; unavailable while another operation runs.
  void download(std::string_view id, std::stop_token stop = {}, ArchiveProgress* progress = nullptr);
  // Removes the local audio once the cloud copy is proven complete; unavailable while another runs.
  void releaseLocalCopy(std::string_view id, std::stop_token stop = {});

  const ArchiveState& state() const { return state_; }
  const std::filesystem::path& stateURL() const { return stateURL_; }
  // Where downloaded segments wait for intake: on the library's own file system.
  static std::filesystem::path downloadFolder(const LocalPhoneStore& store);
  bool running() const;
  const SegmentVerificationMemory& verificationMemory() const { return memory_; }

 private:
  class RunningGuard;
  enum class AccountCheck { sync, strict };

  void checkAccount(AccountCheck mode, std::stop_token stop);
  struct Pass;

  template <class Work>
  void receivingPass(AccountCheck mode, std::stop_token stop, Work&& work);
  // Walks the change feed from the stored token (or from the beginning), page by page; returns
  // whether it walked from the beginning.
  bool receiveChanges(Pass& pass);
  void retryFailed(Pass& pass);
  void repairDamagedLocalCopies(Pass& pass);
  // Runs `work` for one cloud record; an error that belongs to that recording is reported and
  // remembered for the next sync, any other is thrown.
  template <class Work>
  void isolated(Pass& pass, const std::string& recordName, const std::string& recordingID, Work&& work);
  void applyDeletion(const ArchiveDeletion& deletion, ArchiveProgress* progress);
  void receiveRecording(const ArchiveRecording& cloudRecording, bool onRequest, std::stop_token stop,
                        ArchiveProgress* progress);
  // receiveRecording within the recording's deadline.
  void receiveInTime(Pass& pass, const ArchiveRecording& cloudRecording);
  // Remembers the wait a refusal asked for, so no sync asks again before.
  void noteBackOff(std::exception_ptr error);
  void uploadPass(std::stop_token stop);
  void writeState();
  void removeLeftovers();

  const LocalPhoneStore& store_;
  std::shared_ptr<RecordingArchiveTransport> transport_;
  Role role_;
  Options options_;
  std::filesystem::path stateURL_;
  ArchiveState state_;
  ArchiveState written_;  // as the state file holds it
  SegmentVerificationMemory memory_;
  mutable std::mutex runningMutex_;
  bool running_ = false;
  std::mutex operationMutex_;  // the actor: one operation body at a time
};

}  // namespace sonvella
