#pragma once
// The index of the on-disk library of recordings: one folder per recording named by its
// lower-case UUID with an index file "record.json", tombstones in "deletions", durable writes and
// quarantine of broken index files. The parts of the library (phone_store.h) work through it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/files.h"
#include "recording-library/records.h"

namespace sonvella {

// The index entry of one recording ("record.json"). Map keys are segment indices, written as
// their decimal text in JSON.
struct LocalPhoneRecording {
  std::string id;  // in the letter case in which it was first passed to the store
  std::optional<LocalManifest> manifest;
  std::optional<std::string> customTitle;
  std::optional<bool> localCopyReleased;
  std::optional<bool> indexRecoveryPending;
  std::map<std::int64_t, LocalSegment> received;
  std::map<std::int64_t, LocalSegmentReceipt> segmentReceipts;
  std::optional<std::map<std::int64_t, std::string>> repairTokens;
  std::optional<LocalRecordingReceipt> receipt;
  std::int64_t generation = 0;
  std::optional<std::string> processedManifestHash;
  std::optional<std::string> originalFilename;
  std::optional<std::string> editedFilename;
  std::optional<double> retainedDuration;
  std::string text;
  bool speechEmpty = false;
  std::optional<std::string> warning;
  std::optional<std::string> transcriptionError;
  std::optional<bool> transcriptionPending;
  std::optional<std::string> processingError;
  std::string updatedAt;

  bool operator==(const LocalPhoneRecording&) const = default;
  nlohmann::json toJson() const;
  static LocalPhoneRecording fromJson(const nlohmann::json& j);
};

// A tombstone: one file in "deletions" per deleted recording. Never removed.
struct LocalPhoneDeletion {
  std::string id;
  std::string createdAt;
  bool localDeleted = false;
  bool watchDeleted = false;
  std::optional<std::vector<std::string>> segmentFilenames;  // ascending

  bool operator==(const LocalPhoneDeletion&) const = default;
  nlohmann::json toJson() const;
  static LocalPhoneDeletion fromJson(const nlohmann::json& j);
};

// How a library is opened. Readers open it read-only: nothing is created, marked or finished,
// a broken index is refused instead of quarantined, and every write is refused (EROFS).
enum class StoreAccess { readWrite, readOnly };

// Checks an index entry against the id it was loaded under, as loadRecord does: the ids, the
// manifest, the receipts and the received segments. Throws LocalIntegrityError.
void validateRecord(const LocalPhoneRecording& record, std::string_view requestedID);

// A manifest is present and finalized, a receipt is present, and the local copy is not released.
bool isCompleteLocally(const LocalPhoneRecording& record);
// The manifest's duration, else the sum over the received segments.
double totalDuration(const LocalPhoneRecording& record);

// "$XDG_DATA_HOME/Sonvella" (the platform's application-support folder): the library's default place.
std::filesystem::path defaultLibraryRoot();

// Marks a file or folder as excluded from backups (inside the library the root's CACHEDIR.TAG
// already covers it).
void excludeFromBackup(const std::filesystem::path& item);
// Creates the folder with its parents and excludes it from backups.
void makeLibraryDirectory(const std::filesystem::path& folder);
// Compact sorted-key JSON written atomically, flushed with its folder, excluded from backups.
void writeDurableJSON(const nlohmann::json& value, const std::filesystem::path& file);
// The lower-case folder name of a recording id; invalidManifest when it is not a UUID.
std::string recordingFolderName(std::string_view id);

// The library's index. Thread-safe: a lock inside guards loads, tombstone tests and quarantine,
// taken once by each member and never across hashing, moving files or calls out; writers of one
// recording must be serialised by the caller (the archive runs one operation at a time; the
// command line and the app each hold the library's writer lock).
class RecordingIndex {
 public:
  // Opens (creating) the library at `root`, default "$XDG_DATA_HOME/Sonvella" (the platform's
  // application-support folder), writes CACHEDIR.TAG there, and finishes deletions that a crash
  // interrupted. When this process holds the library's writer lock and the previous writer was
  // killed (or the library is older), it also removes what that writer left (temporaries,
  // partial downloads, pending exports) and makes every folder 0700 and every file 0600. Throws
  // filesystem_error when the folders cannot be created. Read-only: the folder must exist and is
  // left exactly as it is.
  explicit RecordingIndex(std::optional<std::filesystem::path> root = std::nullopt,
                          StoreAccess access = StoreAccess::readWrite);
  RecordingIndex(const RecordingIndex&) = delete;
  RecordingIndex& operator=(const RecordingIndex&) = delete;

  const std::filesystem::path& root() const { return root_; }
  bool isReadOnly() const { return access_ == StoreAccess::readOnly; }
  // EROFS for a store opened read-only.
  void requireWritable() const;

  std::filesystem::path recordDirectory(std::string_view id) const;
  std::filesystem::path deletionURL(std::string_view id) const;
  // deleted when a tombstone exists or the id is not a UUID.
  std::filesystem::path activeRecordDirectory(std::string_view id) const;
  bool isDeleted(std::string_view id) const;
  // The file names in "deletions" (a tombstone is "<lower-case id>.json"); nullopt when that
  // folder cannot be listed.
  std::optional<std::unordered_set<std::string>> tombstoneFileNames() const;

  // The validated index entry; a broken one is quarantined and replaced by a recovering entry.
  LocalPhoneRecording loadRecord(std::string_view id) const;
  // The recording's entry, or nullopt when there is none (no folder or no index file, a
  // tombstone, an id that is not a UUID). An entry that exists but cannot be read throws as
  // loadRecord does.
  std::optional<LocalPhoneRecording> findRecord(std::string_view id) const;
  // Stores the record with updatedAt = now and returns what was stored; deleted when its
  // tombstone exists.
  LocalPhoneRecording saveRecord(LocalPhoneRecording record) const;
  // The stored record, or a new unsaved one.
  LocalPhoneRecording intakeRecord(std::string_view id) const;
  // Trimmed, cut at 120 user-perceived characters; empty removes the title.
  void setCustomTitle(std::string_view id, const std::optional<std::string>& title) const;
  // invalidSegment when the segment was not received.
  std::filesystem::path segmentFileURL(std::string_view id, std::int64_t index) const;
  // From this call on the recording counts as deleted.
  LocalPhoneDeletion writeTombstone(std::string_view id, const std::vector<std::string>& segmentFilenames,
                                    bool watchDeleted) const;
  // Removes the folder and marks the tombstone localDeleted.
  void completeLocalDeletion(std::string_view id) const;

  // How stored segment files are hashed when intake re-checks them and a local copy is restored.
  // The cloud archive installs its verification memory here, which skips files unchanged since
  // it last read them; null (the default) reads every file.
  using SegmentDigester = std::function<std::string(const std::filesystem::path&)>;
  void setSegmentDigester(SegmentDigester digester) const;
  // The installed digester; null when there is none.
  SegmentDigester segmentDigester() const;

 private:
  // These expect lock_ to be held.
  bool isDeletedLocked(std::string_view id) const;
  LocalPhoneRecording loadRecordLocked(std::string_view id) const;
  LocalPhoneRecording quarantineRecordLocked(std::string_view id) const;

  // Stamps updatedAt and writes the index file; the caller has checked for a tombstone.
  LocalPhoneRecording writeRecordFile(LocalPhoneRecording record) const;
  // Leftovers and modes; only for the holder of the writer lock.
  void tidy() const;

  std::filesystem::path root_;
  StoreAccess access_;
  mutable std::mutex lock_;
  mutable SegmentDigester digester_;  // guarded by lock_
};

}  // namespace sonvella
