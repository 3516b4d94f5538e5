#pragma once
// Keeps the local library and the cloud archive in step: the phone uploads what it received, the
// computer takes in what the phone uploaded. One operation at a time; what was stored stays
// stored on every error.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/segment_verification_memory.h"
#include "recording-library/phone_store.h"

namespace sonvella {

// "archive-state.json" at the library root.
struct ArchiveState {
  std::optional<std::string> account;
  std::set<std::string> uploadedSegments;               // id + "/" + index + "/" + digest
  std::map<std::string, std::string> uploadedManifests;  // id -> SHA-256 of the last uploaded payload
  std::set<std::string> uploadedDeletions;
  std::optional<std::string> lastCompletedAt;

  bool operator==(const ArchiveState&) const = default;
  nlohmann::json toJson() const;
  static ArchiveState fromJson(const nlohmann::json& j);
};

// What one sync, download or release did, for summaries and progress lines.
struct ArchiveProgress {
  virtual ~ArchiveProgress() = default;
  virtual void recordingReceived(const std::string& id) {}
  virtual void segmentDownloaded(const std::string& id, const LocalSegment& segment) {}
  virtual void deletionApplied(const std::string& id) {}
};

struct ArchiveOptions {
  // Re-hash a stored segment only when its file changed, or in the daily full pass.
  bool verificationMemory = true;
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

  // A second sync while one runs returns at once.
  void sync(std::stop_token stop = {}, ArchiveProgress* progress = nullptr);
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
  template <class Work>
  void receivingPass(AccountCheck mode, bool completesPass, std::stop_token stop, Work&& work);
  void applyDeletions(std::stop_token stop, ArchiveProgress* progress);
  void downloadPass(bool skipComplete, const std::optional<std::string>& onlyID, std::stop_token stop,
                    ArchiveProgress* progress);
  void uploadPass(std::stop_token stop);
  void writeState();
  void removeLeftovers();

  const LocalPhoneStore& store_;
  std::shared_ptr<RecordingArchiveTransport> transport_;
  Role role_;
  std::filesystem::path stateURL_;
  ArchiveState state_;
  SegmentVerificationMemory memory_;
  mutable std::mutex runningMutex_;
  bool running_ = false;
  std::mutex operationMutex_;  // the actor: one operation body at a time
};

}  // namespace sonvella
