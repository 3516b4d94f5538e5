#pragma once
// Intake of manifests and segment files, the recording receipt, and the re-check of stored audio.
// Invariant: every `received` entry names a file in the recording folder with the segment's size
// and digest, and a recording receipt exists only while every segment of the finalized manifest
// is in that state.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files.h"
#include "recording-library/records.h"

namespace sonvella {

class RecordingIndex;
struct LocalPhoneRecording;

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


// The store's intake (LocalPhoneStore::intake()). Callers run these one at a time per recording;
// each uses the store's lock only through its loads and saves, never while hashing or moving
// files.
class SegmentIntake {
 public:
  explicit SegmentIntake(const RecordingIndex& store) : store_(store) {}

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
  // (checked through the store's digester); nullopt while the recording is incomplete.
  std::optional<LocalRecordingReceipt> confirmRecording(std::string_view id) const;
  // Re-checks every stored segment; damaged ones lose their entries and get a repair token, and
  // the recording receipt is withdrawn.
  RepairRequest verifyStoredSegments(std::string_view id) const;

  // Told of every segment file intake placed: its path, its identity once in place (taken
  // through the descriptor that was hashed) and the digest carried in with it, so the digester
  // need not read the file again while that identity holds.
  using StoredSegmentObserver =
      std::function<void(const std::filesystem::path&, const files::FileIdentity&, const std::string&)>;
  void setStoredSegmentObserver(StoredSegmentObserver observer) const;
  // For tests: runs after an incoming file was hashed and checked, before it is placed.
  void setIntakeGate(std::function<void(const std::filesystem::path&)> gate) const;

 private:
  // Rebuilds `received` after a quarantine from the files in the recording folder.
  void rebuildReceived(LocalPhoneRecording& record) const;
  // Kind, size and digest of a stored segment file; any failure counts as damage.
  bool storedSegmentIntact(const std::filesystem::path& file, const LocalSegment& segment) const;

  const RecordingIndex& store_;
  // The hooks are set while other threads take files in; they are copied out under this lock
  // and called outside it.
  mutable std::mutex hooksLock_;
  mutable StoredSegmentObserver storedObserver_;                          // guarded by hooksLock_
  mutable std::function<void(const std::filesystem::path&)> intakeGate_;  // guarded by hooksLock_
};

}  // namespace sonvella
