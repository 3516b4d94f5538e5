#pragma once
// File helpers shared by the job operations, the worker, the transcript reader and maintenance.
#include <filesystem>
#include <optional>

#include "foundation/file_lock.h"
#include "agent-bridge/recordings.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella::job_files {

// The state folder must be a folder and not a symbolic link: unsafePath otherwise; a failure
// to read its attributes passes through.
void checkStateRoot(const std::filesystem::path& stateRoot);

// Regular file, not a symbolic link, of known size within the job-file bound.
bool isBoundedJobFile(const std::filesystem::path& path);
// When `path` exists it must be a folder reached without a symbolic link (unsafePath
// otherwise); false when missing.
bool requireFolderIfPresent(const std::filesystem::path& path);

// Opens a lock file under `folder` (read-write, created 0600, never through a symbolic link);
// unsafePath when it cannot be opened.
FileLock openLock(const std::filesystem::path& folder, const char* name);

// Holds "derived-maintenance.lock" of the state folder for one scope, after checking the folder.
class MaintenanceLock {
 public:
  explicit MaintenanceLock(const std::filesystem::path& stateRoot);
  ~MaintenanceLock() { lock_->unlock(); }
  MaintenanceLock(const MaintenanceLock&) = delete;
  MaintenanceLock& operator=(const MaintenanceLock&) = delete;

 private:
  std::optional<FileLock> lock_;
};

// Sum of the durations of the audio files whose index is in `completed`.
double coveredSeconds(const std::vector<BridgeAudioFile>& audio, const std::set<std::int64_t>& completed);

// Every segment must come from this file and lie within its time range (a little slack at both
// ends); BridgeError invalidAudio otherwise.
void checkSegments(const std::vector<BridgeTranscriptSegment>& segments, const BridgeAudioFile& file);

}  // namespace sonvella::job_files
