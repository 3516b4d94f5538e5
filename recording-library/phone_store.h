#pragma once
// The on-disk library of recordings: one folder per recording named by its lower-case UUID with
// an index file "record.json", tombstones in "deletions", durable writes and quarantine of
// broken index files.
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

// The result of verifyStoredSegments: the damaged segments and the repair token now stored for
// each (keyed by the decimal text of its index).
struct RepairRequest {
  std::string recordingID;
  std::vector<std::int64_t> indices;  // ascending
  std::map<std::string, std::string> tokens;

  bool operator==(const RepairRequest&) const = default;
  nlohmann::json toJson() const;
};

// An incoming segment file already open, with the SHA-256 of the bytes behind `fd`, computed
// while they were written (a download streams its digest), so intake need not read them again.
struct IncomingSegmentFile {
  files::UniqueFd fd;          // read-only; the file intake stores is this one
  std::filesystem::path path;  // where the file lies now
  std::string sha256;          // of the bytes behind fd
  // The file's identity (size, times) as its hashing began, for a file others may still write:
  // intake moves it only while that identity holds and otherwise copies it from the descriptor,
  // hashing again. Absent for a file only this process writes (the archive's downloads).
  std::optional<files::FileIdentity> hashedAs;
};

// How a library is opened. Readers open it read-only: nothing is created, marked or finished,
// a broken index is refused instead of quarantined, and every write is refused (EROFS).
enum class StoreAccess { readWrite, readOnly };

struct LocalListingMemory;
struct LocalRecordingSummary;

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

// The library. Thread-safe: a recursive lock inside guards loads, listings, tombstone tests and
// quarantine; writers of one recording must be serialised by the caller (the archive runs one
// operation at a time; the command line and the app each hold the library's writer lock).
//
// Where things are: this file and phone_store.cpp hold the index files, tombstones, quarantine
// and the listing; segment_intake.cpp the intake (acceptManifest, receiveSegment,
// confirmRecording, verifyStoredSegments); listing_memory.h the window's listing and what it
// remembers; local_copy.cpp the release and restore of the local audio; audio_export.h the export; library_boundary.h what may enter or be written over;
// display_text.h the texts a person sees.
class LocalPhoneStore {
 public:
  // Opens (creating) the library at `root`, default "$XDG_DATA_HOME/Sonvella" (the platform's
  // application-support folder), writes CACHEDIR.TAG there, and finishes deletions that a crash
  // interrupted. When this process holds the library's writer lock and the previous writer was
  // killed (or the library is older), it also removes what that writer left (temporaries,
  // partial downloads, pending exports) and makes every folder 0700 and every file 0600. Throws filesystem_error when the folders cannot be created. Read-only: the
  // folder must exist and is left exactly as it is.
  explicit LocalPhoneStore(std::optional<std::filesystem::path> root = std::nullopt,
                           StoreAccess access = StoreAccess::readWrite);
  LocalPhoneStore(const LocalPhoneStore&) = delete;
  LocalPhoneStore& operator=(const LocalPhoneStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  bool isReadOnly() const { return access_ == StoreAccess::readOnly; }
  // For tests only: every operation of the store waits while the result is held.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> holdForTests() const {
    return std::unique_lock<std::recursive_mutex>(lock_);
  }

  std::filesystem::path recordDirectory(std::string_view id) const;
  std::filesystem::path deletionURL(std::string_view id) const;
  // deleted when a tombstone exists or the id is not a UUID.
  std::filesystem::path activeRecordDirectory(std::string_view id) const;
  bool isDeleted(std::string_view id) const;

  // The validated index entry; a broken one is quarantined and replaced by a recovering entry.
  LocalPhoneRecording loadRecord(std::string_view id) const;
  // The recording's entry, or nullopt when there is none (no folder or no index file, a
  // tombstone, an id that is not a UUID). An entry that exists but cannot be read throws as
  // loadRecord does.
  std::optional<LocalPhoneRecording> findRecord(std::string_view id) const;
  // Stores the record with updatedAt = now; deleted when its tombstone exists.
  void saveRecord(const LocalPhoneRecording& record) const;
  // The stored record, or a new unsaved one.
  LocalPhoneRecording intakeRecord(std::string_view id) const;
  // Trimmed, cut at 120 user-perceived characters; empty removes the title.
  void setCustomTitle(std::string_view id, const std::optional<std::string>& title) const;
  // Every readable recording, newest first; unreadable entries are skipped.
  std::vector<LocalPhoneRecording> listRecordings() const;
  // What the window lists: the summary of every entry listRecordings() gives, in its order,
  // less those whose tombstone exists once every entry is read. Only index files whose identity
  // moved since `memory` saw them are read (several at a time, each checked as loadRecord checks
  // it, which still quarantines a broken one); an unchanged one gives the summary it gave then,
  // the same object. `memory` is updated for the next listing.
  std::vector<std::shared_ptr<const LocalRecordingSummary>> listRecordingSummaries(LocalListingMemory& memory) const;
  // The memory the writer saved in "listing-memory.bin" at the root; empty when that file is
  // missing, damaged, of another version or of another library folder.
  LocalListingMemory loadListingMemory() const;
  // Saves `memory` atomically (0600) when it changed and this process holds the library's writer
  // lock; otherwise does nothing. A failure keeps the old file: only the next start is slower.
  void saveListingMemory(LocalListingMemory& memory) const;
  // invalidSegment when the segment was not received.
  std::filesystem::path segmentFileURL(std::string_view id, std::int64_t index) const;
  // From this call on the recording counts as deleted.
  LocalPhoneDeletion writeTombstone(std::string_view id, const std::vector<std::string>& segmentFilenames,
                                    bool watchDeleted) const;
  // Removes the folder and marks the tombstone localDeleted.
  void completeLocalDeletion(std::string_view id) const;

  // Intake. Callers run these one at a time per recording; each takes the lock only around
  // loads and tombstone tests, never while hashing or moving files.
  //
  // Merges the manifest into the recording's index (by revision) and saves it; after a
  // quarantine, rebuilds `received` from the audio files already in the folder.
  LocalPhoneRecording acceptManifest(const LocalManifest& manifest) const;
  // Checks the file against the segment, moves it into the recording folder (through
  // "receive-<UUID>.tmp", flushed) and returns the segment's receipt. A segment already stored
  // returns its first receipt and leaves `file` where it is. `repairToken` must be the one
  // verifyStoredSegments issued for the index, when there is one.
  LocalSegmentReceipt receiveSegment(const LocalSegment& segment, std::string_view id,
                                     const std::optional<std::string>& repairToken,
                                     const std::filesystem::path& file) const;
  // The same for a file the caller opened and hashed. The size and the kind are taken from the
  // descriptor, and what is stored is the inode behind it: the path is moved only while it
  // still names that inode, and a file with other links, of another owner or on another file
  // system is copied from the descriptor (re-hashed as it is copied). A source inside the
  // library (outside "incoming") is refused with sourceInsideLibrary.
  LocalSegmentReceipt receiveSegment(const LocalSegment& segment, std::string_view id,
                                     const std::optional<std::string>& repairToken,
                                     IncomingSegmentFile file) const;
  // The recording receipt once every segment of the finalized manifest is stored and intact
  // (checked through the installed digester); nullopt while the recording is incomplete.
  std::optional<LocalRecordingReceipt> confirmRecording(std::string_view id) const;
  // Re-checks every stored segment; damaged ones lose their entries and get a repair token, and
  // the recording receipt is withdrawn.
  RepairRequest verifyStoredSegments(std::string_view id) const;

  // Local copy. Release marks the recording released (stored first), then removes its segment
  // files, "exports" and "processed"; invalidReceipt unless finalized with a receipt. Restore
  // checks every segment file's digest and clears the mark.
  void releaseLocalAudio(std::string_view id) const;
  void restoreLocalCopy(std::string_view id) const;
  // Before a deletion the user did not ask for on this computer: moves every entry of the
  // recording's "exports" folder that the app did not make there (its export cache, pending
  // exports) to "kept-exports/<id>/" at the root, which no deletion or release reaches. Returns
  // where each one is now.
  std::vector<std::filesystem::path> keepUserExports(std::string_view id) const;

  // How verifyStoredSegments and restoreLocalCopy hash stored segment files. The cloud archive
  // installs its verification memory here, which skips files unchanged since it last read them;
  // null (the default) reads every file.
  using SegmentDigester = std::function<std::string(const std::filesystem::path&)>;
  void setSegmentDigester(SegmentDigester digester) const;
  // Told of every segment file intake placed: its path, its identity once in place (taken
  // through the descriptor that was hashed) and the digest carried in with it, so the digester
  // need not read the file again while that identity holds.
  using StoredSegmentObserver =
      std::function<void(const std::filesystem::path&, const files::FileIdentity&, const std::string&)>;
  void setStoredSegmentObserver(StoredSegmentObserver observer) const;

  // For tests: runs after an incoming file was hashed and checked, before it is placed.
  void setIntakeGate(std::function<void(const std::filesystem::path&)> gate) const;

 private:
  LocalPhoneRecording quarantineRecord(std::string_view id) const;
  // Leftovers and modes; only for the holder of the writer lock.
  void tidy() const;
  // saveRecord that returns the stored copy (with its new updatedAt).
  LocalPhoneRecording storeRecord(LocalPhoneRecording record) const;
  // EROFS for a store opened read-only.
  void requireWritable() const;
  // SHA-256 of a stored segment file through the installed digester.
  std::string storedSegmentDigest(const std::filesystem::path& file) const;
  // Kind, size and digest of a stored segment file; any failure counts as damage.
  bool storedSegmentIntact(const std::filesystem::path& file, const LocalSegment& segment) const;
  // Rebuilds `received` after a quarantine from the files in the recording folder.
  void rebuildReceived(LocalPhoneRecording& record) const;

  std::filesystem::path root_;
  StoreAccess access_;
  mutable std::recursive_mutex lock_;
  mutable SegmentDigester digester_;  // guarded by lock_
  mutable StoredSegmentObserver storedObserver_;  // guarded by lock_
  mutable std::function<void(const std::filesystem::path&)> intakeGate_;  // guarded by lock_
};

}  // namespace sonvella
