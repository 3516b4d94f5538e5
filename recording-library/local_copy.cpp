#include "recording-library/local_copy.h"

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/audio_export.h"
#include "recording-library/recording_index.h"

namespace sonvella {
namespace fs = std::filesystem;

void LocalCopy::releaseLocalAudio(std::string_view id) const {
  store_.requireWritable();
  LocalPhoneRecording record = store_.loadRecord(id);
  if (!record.manifest || !record.manifest->finalized || !record.receipt)
    throw LocalIntegrityError(LocalIntegrityError::Case::invalidReceipt);
  // The mark is durable before any file goes, so an interrupted release still reads as released.
  record.localCopyReleased = true;
  LocalManifest manifest = *record.manifest;
  store_.saveRecord(std::move(record));

  // remove_all never follows a symbolic link: a link in place of a file or folder goes, not its
  // target. Failures are thrown at once; what was removed stays removed.
  fs::path folder = store_.recordDirectory(id);
  for (const auto& segment : manifest.segments) {
    fs::path file = folder / segment.filename;
    if (files::existsNoFollow(file)) fs::remove_all(file);
  }
  for (const char* name : {"exports", "processed"}) {
    if (files::existsNoFollow(folder / name)) fs::remove_all(folder / name);
  }
  files::syncPath(folder);
}

void LocalCopy::restoreLocalCopy(std::string_view id) const {
  store_.requireWritable();
  LocalPhoneRecording record = store_.loadRecord(id);
  if (!record.manifest) throw LocalIntegrityError(LocalIntegrityError::Case::invalidManifest);
  fs::path folder = store_.recordDirectory(id);
  const RecordingIndex::SegmentDigester digester = store_.segmentDigester();
  for (const auto& segment : record.manifest->segments) {
    const fs::path file = folder / segment.filename;
    if ((digester ? digester(file) : fileDigest(file)) != segment.sha256)
      throw LocalIntegrityError(LocalIntegrityError::Case::invalidSegment);
  }
  record = store_.loadRecord(id);
  // Already marked present (every sync restores what it took in): nothing to write.
  if (record.localCopyReleased == false) return;
  record.localCopyReleased = false;
  store_.saveRecord(std::move(record));
}

std::vector<fs::path> LocalCopy::keepUserExports(std::string_view id) const {
  store_.requireWritable();
  const std::optional<LocalPhoneRecording> record = store_.findRecord(id);
  const fs::path exports = store_.recordDirectory(id) / "exports";
  std::vector<fs::path> kept;
  if (!record || !files::existsNoFollow(exports) || fs::is_symlink(fs::symlink_status(exports))) return kept;
  const std::string cache = record->manifest ? exportCacheFilename(*record->manifest, record->id) : std::string();
  const fs::path keep = store_.root() / "kept-exports" / recordingFolderName(id);
  for (const auto& name : files::listFolderNames(exports)) {
    if (name == cache || (name.starts_with("pending-") && name.ends_with(".m4a"))) continue;
    makeLibraryDirectory(keep);
    fs::path target = keep / name;
    // A name kept before (an interrupted deletion met again) is not replaced.
    if (files::existsNoFollow(target)) target = keep / (makeUUID().substr(0, 8) + "-" + name);
    fs::rename(exports / name, target);
    kept.push_back(target);
  }
  if (!kept.empty()) {
    files::syncPath(keep);
    files::syncPath(exports);
  }
  return kept;
}

}  // namespace sonvella
