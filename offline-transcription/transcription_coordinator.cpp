#include "offline-transcription/transcription_coordinator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/process.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "offline-transcription/job_files.h"
#include "offline-transcription/transcript_reader.h"
#include "offline-transcription/transcription_worker.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkerNotInstalled = "本机转写工具尚未安装，请重新打开电脑配套应用完成设置。";
constexpr const char* kNeverStarted = "转写未能启动，再次开始即可继续。";
constexpr const char* kInterrupted = "转写曾中断，再次开始即可继续。";
constexpr auto kStaleQueue = std::chrono::seconds(30);

}  // namespace

BridgeTranscriptionCoordinator::BridgeTranscriptionCoordinator(const BridgeService& service,
                                                               std::shared_ptr<const TranscriptionRecordings> recordings)
    : service_(service), recordings_(std::move(recordings)) {}

void BridgeTranscriptionCoordinator::runWorker(std::string_view jobID, BridgeAudioTranscribing& transcriber) const {
  TranscriptionWorker(*this).run(jobID, transcriber);
}

BridgeTranscriptPage BridgeTranscriptionCoordinator::readTranscript(std::string_view jobID,
                                                                    const std::optional<std::string>& cursor,
                                                                    long long limit) const {
  return TranscriptReader(*this).page(jobID, cursor, limit);
}

fs::path BridgeTranscriptionCoordinator::stateFile(const std::string& relativePath) const {
  return containedFileURL(relativePath, service_.configuration().stateRoot, false);
}

fs::path BridgeTranscriptionCoordinator::jobFolder(std::string_view jobID) const {
  return stateFile("jobs/" + normalizeRecordingOrJobID(jobID));
}

BridgeTranscriptionJob BridgeTranscriptionCoordinator::loadJob(std::string_view jobID) const {
  fs::path file = jobFolder(jobID) / "job.json";
  BridgeTranscriptionJob job;
  try {
    if (!job_files::isBoundedJobFile(file)) throw BridgeError(BridgeError::Case::missingJob);
    job = readBoundedJSON<BridgeTranscriptionJob>(file, kJobFileByteLimit);
  } catch (const std::exception&) {
    throw BridgeError(BridgeError::Case::missingJob);
  }
  if (job.clientID != service_.clientID()) throw BridgeError(BridgeError::Case::notAuthorized);
  service_.authorizeRecording(job.recordingID);
  auto digest = recordings_->entryManifestDigest(normalizeRecordingOrJobID(job.recordingID));
  if (!digest || *digest != job.manifestSHA256) throw BridgeError(BridgeError::Case::invalidAudio);
  trustOnlyReadableCheckpoints(job);
  return job;
}

void BridgeTranscriptionCoordinator::trustOnlyReadableCheckpoints(BridgeTranscriptionJob& job) const {
  // Only indices of this job's files can be finished, and a finished job must have every
  // checkpoint it lists: a file that claims more was cut short or damaged, so it counts as
  // interrupted and the next start repairs it.
  bool claimsTooMuch = false;
  for (auto it = job.completedIndices.begin(); it != job.completedIndices.end();) {
    bool keep = *it >= 0 && *it < job.totalSegments;
    if (keep && job.status == BridgeJobStatus::complete) {
      try {
        auto checkpoint = readCheckpoint(jobFolder(job.id), *it);
        keep = checkpoint.jobID == job.id && checkpoint.sourceIndex == *it;
      } catch (const std::exception&) {
        keep = false;
      }
    }
    claimsTooMuch = claimsTooMuch || !keep;
    it = keep ? std::next(it) : job.completedIndices.erase(it);
  }
  if (claimsTooMuch && job.status == BridgeJobStatus::complete) {
    job.status = BridgeJobStatus::paused;
    job.message = kInterrupted;
  }
}

void BridgeTranscriptionCoordinator::saveJob(const BridgeTranscriptionJob& job) const {
  job_files::MaintenanceLock lock(service_.configuration().stateRoot);
  service_.authorizeRecording(job.recordingID);
  BridgeTranscriptionJob saved = job;
  saved.updatedAt = formatTimestamp(now());
  writePrivateFileAtomically(writeJson(saved.toJson(), kStateFileJson), jobFolder(job.id) / "job.json");
}

void BridgeTranscriptionCoordinator::launchWorker(std::string_view jobID) const {
  const auto& configuration = service_.configuration();
  const auto& executable = configuration.executableURL;
  struct stat st{};
  if (!executable || ::stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(executable->c_str(), X_OK) != 0)
    throw BridgeError::unsupported(kWorkerNotInstalled);
  std::vector<std::string> arguments = {executable->string(),
                                        "transcribe-worker",
                                        "--job",
                                        normalizeRecordingOrJobID(jobID),
                                        "--library",
                                        configuration.libraryRoot.string(),
                                        "--state",
                                        configuration.stateRoot.string(),
                                        "--client",
                                        service_.clientID(),
                                        "--credential",
                                        service_.credentialURL().string()};
  if (configuration.assetsRoot) {
    arguments.push_back("--assets");
    arguments.push_back(configuration.assetsRoot->string());
  }
  spawnDetached(arguments);
}

void BridgeTranscriptionCoordinator::useTranscriptStore(const std::optional<TranscriptFingerprint>& fingerprint) {
  store_.reset();
  if (fingerprint) store_.emplace(service_.configuration().stateRoot, *fingerprint);
}

bool BridgeTranscriptionCoordinator::takeStoredTranscripts(BridgeTranscriptionJob& job,
                                                           const TranscriptionRecording& recording) const {
  if (!store_) return false;
  const fs::path folder = jobFolder(job.id);
  std::vector<BridgeTranscriptCheckpoint> found;
  for (const auto& file : recording.audio) {
    if (job.completedIndices.count(file.index) && validCheckpoint(folder, job, file)) continue;
    if (auto segments = store_->find(file))
      found.push_back(BridgeTranscriptCheckpoint{job.id, file.index, file.sha256, std::move(*segments)});
  }
  if (found.empty()) return false;
  {
    job_files::MaintenanceLock lock(service_.configuration().stateRoot);
    checkJobCanceled(job);
    for (const auto& checkpoint : found) {
      writePrivateFileAtomically(writeJson(checkpoint.toJson(), kStateFileJson),
                                 containedFileURL(checkpointFilename(checkpoint.sourceIndex), folder, false));
      job.completedIndices.insert(checkpoint.sourceIndex);
    }
  }
  job.coveredSeconds = job_files::coveredSeconds(recording.audio, job.completedIndices);
  return true;
}

BridgeTranscriptionJob BridgeTranscriptionCoordinator::startJob(std::string_view recordingID) {
  TranscriptionRecording recording = recordings_->get(std::string(recordingID));
  if (!recording.complete) throw BridgeError(BridgeError::Case::incompleteRecording);

  fs::path jobsRoot = stateFile("jobs");
  if (!job_files::requireFolderIfPresent(jobsRoot)) {
    if (::mkdir(jobsRoot.c_str(), 0700) != 0 && errno != EEXIST) files::throwErrno("cannot create folder", jobsRoot, errno);
    if (!job_files::requireFolderIfPresent(jobsRoot)) throw BridgeError(BridgeError::Case::unsafePath);
  }

  BridgeTranscriptionJob job;
  {
    // Finding and creating happen under one lock, so simultaneous starts of any number of
    // processes find the job the first one made.
    job_files::checkStateRoot(service_.configuration().stateRoot);
    FileLock startLock = job_files::openLock(service_.configuration().stateRoot, "jobs.lock");
    FileLockGuard held(startLock);

    std::string wanted = toLowerASCII(std::string(recordingID));
    std::optional<BridgeTranscriptionJob> newest;
    std::error_code ec;
    for (fs::directory_iterator it(jobsRoot, ec), end; !ec && it != end; it.increment(ec)) {
      BridgeTranscriptionJob candidate;
      try {
        candidate = loadJob(it->path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
      if (toLowerASCII(candidate.recordingID) != wanted || candidate.manifestSHA256 != recording.manifestSHA256) continue;
      if (!newest || candidate.createdAt > newest->createdAt) newest = candidate;
    }

    bool changed = false;
    if (newest) {
      job = *newest;
      switch (job.status) {
        case BridgeJobStatus::paused:
        case BridgeJobStatus::failed:
        case BridgeJobStatus::canceled: {
          job.status = BridgeJobStatus::queued;
          job.errorCode.reset();
          job.message.reset();
          fs::path marker = jobFolder(job.id) / "cancel";
          if (::unlink(marker.c_str()) != 0 && errno != ENOENT) files::throwErrno("cannot remove", marker, errno);
          changed = true;
          break;
        }
        case BridgeJobStatus::complete:
          if (job.isFinished()) return job;
          break;
        default:
          // A worker may own it: it takes stored files itself.
          return launchOrFail(job);
      }
    } else {
      job.id = makeUUID();
      job.clientID = service_.clientID();
      job.recordingID = recording.id;
      job.manifestSHA256 = recording.manifestSHA256;
      job.status = BridgeJobStatus::queued;
      job.totalSegments = static_cast<std::int64_t>(recording.audio.size());
      job.durationSeconds = recording.durationSeconds;
      job.coveredSeconds = 0;
      job.createdAt = job.updatedAt = formatTimestamp(now());
      saveJob(job);  // the folder exists before checkpoints are written into it
    }

    // Audio transcribed before, for any client, needs no worker.
    changed = takeStoredTranscripts(job, recording) || changed;
    if (static_cast<std::int64_t>(job.completedIndices.size()) == job.totalSegments) {
      job.status = BridgeJobStatus::complete;
      job.errorCode.reset();
      job.message.reset();
      saveJob(job);
      return job;
    }
    if (changed) saveJob(job);
  }
  return launchOrFail(job);
}

BridgeTranscriptionJob BridgeTranscriptionCoordinator::launchOrFail(BridgeTranscriptionJob job) {
  try {
    launchWorker(job.id);
  } catch (...) {
    job.status = BridgeJobStatus::failed;
    job.errorCode = "worker_unavailable";
    saveJob(job);  // a failing save replaces the launch error
    throw;
  }
  return job;
}

namespace {

bool isStaleQueue(const BridgeTranscriptionJob& job) {
  if (job.status != BridgeJobStatus::queued) return false;
  auto updated = parseTimestamp(job.updatedAt);
  return updated && now() - *updated > kStaleQueue;
}

}  // namespace

BridgeTranscriptionJob BridgeTranscriptionCoordinator::jobStatus(std::string_view jobID) {
  BridgeTranscriptionJob job = loadJob(jobID);
  bool staleQueue = isStaleQueue(job);
  if (job.status != BridgeJobStatus::running && !staleQueue) return job;

  fs::path lockPath = stateFile("jobs/" + job.id + "/worker.lock");
  files::UniqueFd lockFile;
  try {
    lockFile = files::openFile(lockPath, O_RDWR | O_NOFOLLOW);
  } catch (const std::filesystem::filesystem_error&) {
    // No usable worker lock: no worker holds this job.
    if (staleQueue) {
      job.status = BridgeJobStatus::paused;
      job.message = kNeverStarted;
      saveJob(job);
    }
    return job;
  }
  int rc;
  do {
    rc = ::flock(lockFile.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // No worker holds the lock. A worker that finished between the read above and the lock has
    // saved its last state, so read the job again: only a job still running or queued belongs
    // to a dead worker. Keep the lock while saving so no new worker starts in between and has
    // its "running" overwritten.
    try {
      job = loadJob(jobID);
      if (job.status == BridgeJobStatus::running || isStaleQueue(job)) {
        job.status = BridgeJobStatus::paused;
        job.message = kInterrupted;
        saveJob(job);
      }
    } catch (...) {
      ::flock(lockFile.get(), LOCK_UN);
      throw;
    }
    ::flock(lockFile.get(), LOCK_UN);
  }
  return job;
}

BridgeTranscriptionJob BridgeTranscriptionCoordinator::cancelJob(std::string_view jobID) {
  BridgeTranscriptionJob job = loadJob(jobID);
  if (job.isFinished()) return job;
  {
    job_files::MaintenanceLock lock(service_.configuration().stateRoot);
    service_.authorizeRecording(job.recordingID);
    writePrivateFileAtomically("cancel", jobFolder(job.id) / "cancel");
  }
  BridgeError canceled(BridgeError::Case::canceled);
  job.status = BridgeJobStatus::canceled;
  job.errorCode = canceled.code();
  job.message = canceled.what();
  saveJob(job);
  return job;
}

void BridgeTranscriptionCoordinator::checkJobCanceled(const BridgeTranscriptionJob& job) const {
  if (cancellationRequested_ && cancellationRequested_()) throw TaskCancellation();
  service_.authorizeRecording(job.recordingID);
  if (files::existsNoFollow(jobFolder(job.id) / "cancel")) throw BridgeError(BridgeError::Case::canceled);
}

bool BridgeTranscriptionCoordinator::isValidJob(const BridgeTranscriptionJob& job, std::string_view expectedID) {
  auto id = parseUUID(job.id);
  auto finite = [](double v) { return std::isfinite(v); };
  return job.version == 1 && id && *id == expectedID && parseUUID(job.recordingID) &&
         job.modelID == kTranscriptionModelID && isSHA256Hex(job.manifestSHA256) && job.totalSegments >= 1 &&
         job.totalSegments <= 99999 &&
         std::all_of(job.completedIndices.begin(), job.completedIndices.end(),
                     [&](std::int64_t i) { return i >= 0 && i < job.totalSegments; }) &&
         finite(job.durationSeconds) && job.durationSeconds > 0 && finite(job.coveredSeconds) &&
         job.coveredSeconds >= 0 && job.coveredSeconds <= job.durationSeconds + 0.15 &&
         parseTimestamp(job.createdAt) && parseTimestamp(job.updatedAt);
}

}  // namespace sonvella
