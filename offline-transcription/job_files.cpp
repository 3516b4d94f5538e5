#include "offline-transcription/job_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/files.h"

namespace sonvella::job_files {
namespace fs = std::filesystem;

void checkStateRoot(const fs::path& stateRoot) {
  struct stat st{};
  if (::lstat(stateRoot.c_str(), &st) != 0) files::throwErrno("cannot read attributes", stateRoot, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw BridgeError(BridgeError::Case::unsafePath);
}

bool isBoundedJobFile(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<std::uintmax_t>(st.st_size) <= kJobFileByteLimit;
}

bool requireFolderIfPresent(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    files::throwErrno("cannot read attributes", path, errno);
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw BridgeError(BridgeError::Case::unsafePath);
  return true;
}

FileLock openLock(const fs::path& folder, const char* name) {
  try {
    return FileLock(containedFileURL(name, folder, false));
  } catch (const fs::filesystem_error&) {
    throw BridgeError(BridgeError::Case::unsafePath);
  }
}

MaintenanceLock::MaintenanceLock(const fs::path& stateRoot) {
  checkStateRoot(stateRoot);
  lock_.emplace(openLock(stateRoot, "derived-maintenance.lock"));
  lock_->lock();
}

double coveredSeconds(const std::vector<BridgeAudioFile>& audio, const std::set<std::int64_t>& completed) {
  double sum = 0;
  for (const auto& file : audio) {
    if (completed.count(file.index)) sum += file.durationSeconds;
  }
  return sum;
}

void checkSegments(const std::vector<BridgeTranscriptSegment>& segments, const BridgeAudioFile& file) {
  constexpr double kTolerance = 0.05;
  double earliest = file.startSeconds - kTolerance;
  double latest = file.startSeconds + file.durationSeconds + kTolerance;
  for (const auto& s : segments) {
    if (s.sourceIndex != file.index || !std::isfinite(s.startSeconds) || !std::isfinite(s.endSeconds) ||
        s.startSeconds < earliest || s.endSeconds > latest || s.startSeconds > s.endSeconds)
      throw BridgeError(BridgeError::Case::invalidAudio);
  }
}

}  // namespace sonvella::job_files
