#include "offline-transcription/derived_maintenance.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "agent-bridge/bridge_files.h"
#include "agent-bridge/library.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "offline-transcription/job_files.h"
#include "offline-transcription/transcript_store.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

// "<sha256>-<size>" of every segment of every recording the library still has. Released
// recordings count: their audio can come back, and so can a job of them.
std::set<std::string> liveAudioKeys(const fs::path& libraryRoot) {
  std::set<std::string> keys;
  for (const auto& manifest : BridgeLibrary(libraryRoot).manifests())
    for (const auto& segment : manifest.segments) keys.insert(storedAudioKey(segment.sha256, segment.byteCount));
  return keys;
}

}  // namespace

void runDerivedMaintenance(const BridgeConfiguration& configuration, const std::optional<std::string>& currentFingerprint) {
  const fs::path& stateRoot = configuration.stateRoot;
  if (!files::existsNoFollow(stateRoot)) return;
  job_files::MaintenanceLock lock(stateRoot);

  // Words outlive no audio: a stored transcript goes with the last recording that has its audio.
  // Without a library folder nothing is known to be gone, so nothing is removed.
  // Without a store there is nothing to sweep, and the library's manifests need not be read.
  if (job_files::requireFolderIfPresent(configuration.libraryRoot) &&
      job_files::requireFolderIfPresent(containedFileURL("transcripts", stateRoot, false)))
    TranscriptStore::removeUnused(stateRoot, liveAudioKeys(configuration.libraryRoot), currentFingerprint);

  fs::path jobsRoot = containedFileURL("jobs", stateRoot, false);
  if (!job_files::requireFolderIfPresent(jobsRoot)) return;
  if (!job_files::requireFolderIfPresent(configuration.libraryRoot)) return;
  fs::path deletions = containedFileURL("deletions", configuration.libraryRoot, false);
  if (!job_files::requireFolderIfPresent(deletions)) return;

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(jobsRoot)) names.push_back(entry.path().filename().string());

  for (const auto& name : names) {
    fs::path folder;
    try {
      auto expectedID = parseUUID(name);
      if (!expectedID) continue;
      folder = containedFileURL(name, jobsRoot, true);
      if (files::kindNoFollow(folder) != files::EntryKind::folder) continue;
      fs::path file = containedFileURL("job.json", folder, true);
      if (!job_files::isBoundedJobFile(file)) continue;
      auto job = readBoundedJSON<BridgeTranscriptionJob>(file, kJobFileByteLimit);
      if (!BridgeTranscriptionCoordinator::isValidJob(job, *expectedID)) continue;
      auto recordingID = parseUUID(job.recordingID);
      struct stat st{};
      fs::path tombstone = containedFileURL(*recordingID + ".json", deletions, true);
      if (::lstat(tombstone.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } catch (const std::exception&) {
      continue;
    }
    fs::remove_all(folder);
  }
}

}  // namespace sonvella
