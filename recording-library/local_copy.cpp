// Releasing the local audio of a recording backed up in the cloud, and re-admitting it.
#include <mutex>

#include "foundation/files.h"
#include "recording-library/phone_store.h"

namespace sonvella {
namespace fs = std::filesystem;

void LocalPhoneStore::releaseLocalAudio(std::string_view id) const {
  requireWritable();
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = loadRecord(id);
  }
  if (!record.manifest || !record.manifest->finalized || !record.receipt)
    throw LocalIntegrityError(LocalIntegrityError::Case::invalidReceipt);
  // The mark is durable before any file goes, so an interrupted release still reads as released.
  record.localCopyReleased = true;
  LocalManifest manifest = *record.manifest;
  storeRecord(std::move(record));

  // remove_all never follows a symbolic link: a link in place of a file or folder goes, not its
  // target. Failures are thrown at once; what was removed stays removed.
  fs::path folder = recordDirectory(id);
  for (const auto& segment : manifest.segments) {
    fs::path file = folder / segment.filename;
    if (files::existsNoFollow(file)) fs::remove_all(file);
  }
  for (const char* name : {"exports", "processed"}) {
    if (files::existsNoFollow(folder / name)) fs::remove_all(folder / name);
  }
  files::syncPath(folder);
}

void LocalPhoneStore::restoreLocalCopy(std::string_view id) const {
  requireWritable();
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = loadRecord(id);
  }
  if (!record.manifest) throw LocalIntegrityError(LocalIntegrityError::Case::invalidManifest);
  fs::path folder = recordDirectory(id);
  for (const auto& segment : record.manifest->segments) {
    if (storedSegmentDigest(folder / segment.filename) != segment.sha256)
      throw LocalIntegrityError(LocalIntegrityError::Case::invalidSegment);
  }
  std::lock_guard guard(lock_);
  record = loadRecord(id);
  // Already marked present (every sync restores what it took in): nothing to write.
  if (record.localCopyReleased == false) return;
  record.localCopyReleased = false;
  storeRecord(std::move(record));
}

}  // namespace sonvella
