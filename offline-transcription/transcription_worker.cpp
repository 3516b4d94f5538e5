// The detached worker: one job, one audio file at a time, one checkpoint per file.
#include <cmath>
#include <optional>
#include <thread>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/json_writer.h"
#include "offline-transcription/job_files.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr auto kLockPollInterval = std::chrono::milliseconds(250);
constexpr double kSegmentTolerance = 0.05;
constexpr const char* kGenericFailure = "本机转写尚未完成，可稍后继续。";

double coveredSeconds(const std::vector<BridgeAudioFile>& audio, const std::set<std::int64_t>& completed) {
  double sum = 0;
  for (const auto& file : audio) {
    if (completed.count(file.index)) sum += file.durationSeconds;
  }
  return sum;
}

// Every segment must come from this file and lie within its time range.
void checkSegments(const std::vector<BridgeTranscriptSegment>& segments, const BridgeAudioFile& file) {
  double earliest = file.startSeconds - kSegmentTolerance;
  double latest = file.startSeconds + file.durationSeconds + kSegmentTolerance;
  for (const auto& s : segments) {
    if (s.sourceIndex != file.index || !std::isfinite(s.startSeconds) || !std::isfinite(s.endSeconds) ||
        s.startSeconds < earliest || s.endSeconds > latest || s.startSeconds > s.endSeconds)
      throw BridgeError(BridgeError::Case::invalidAudio);
  }
}

}  // namespace

void BridgeTranscriptionCoordinator::runWorker(std::string_view jobID, BridgeAudioTranscribing& transcriber) {
  BridgeTranscriptionJob job = loadJob(jobID);
  const fs::path folder = jobFolder(job.id);
  const fs::path& stateRoot = service_.configuration().stateRoot;

  FileLock workerLock = job_files::openLock(folder, "worker.lock");
  if (!workerLock.tryLock()) return;  // another worker owns the job

  job = loadJob(jobID);  // the job as it is now that this worker owns it
  if (job.isFinished()) return;
  checkJobCanceled(job);  // stopped before any change: the job keeps what was saved last

  std::optional<FileLock> transcriptionLock;
  try {
    transcriptionLock.emplace(job_files::openLock(stateRoot, "transcription.lock"));
    while (!transcriptionLock->tryLock()) {
      checkJobCanceled(job);
      std::this_thread::sleep_for(kLockPollInterval);
    }

    TranscriptionRecording recording = recordings_->get(job.recordingID);
    if (!recording.complete || recording.manifestSHA256 != job.manifestSHA256)
      throw BridgeError(BridgeError::Case::incompleteRecording);

    for (const auto& file : recording.audio) {
      if (job_files::validCheckpoint(folder, job, file)) job.completedIndices.insert(file.index);
      else job.completedIndices.erase(file.index);
    }
    job.coveredSeconds = coveredSeconds(recording.audio, job.completedIndices);
    job.status = BridgeJobStatus::running;
    job.errorCode.reset();
    job.message.reset();
    saveJob(job);

    auto self = weak_from_this();
    for (const auto& file : recording.audio) {
      if (job.completedIndices.count(file.index)) continue;
      checkJobCanceled(job);
      auto segments = transcriber.transcribeAudioFile(file, job, self);
      checkJobCanceled(job);
      checkSegments(segments, file);
      {
        job_files::MaintenanceLock lock(stateRoot);
        checkJobCanceled(job);
        BridgeTranscriptCheckpoint checkpoint{job.id, file.index, file.sha256, std::move(segments)};
        writePrivateFileAtomically(writeJson(checkpoint.toJson(), kStateFileJson),
                                   containedFileURL(checkpointFilename(file.index), folder, false));
      }
      job.completedIndices.insert(file.index);
      job.coveredSeconds = coveredSeconds(recording.audio, job.completedIndices);
      saveJob(job);
    }

    checkJobCanceled(job);
    job.status = BridgeJobStatus::complete;
    saveJob(job);
  } catch (const std::exception& error) {
    transcriptionLock.reset();
    auto bridgeError = dynamic_cast<const BridgeError*>(&error);
    bool canceled = dynamic_cast<const TaskCancellation*>(&error) ||
                    (bridgeError && bridgeError->errorCase() == BridgeError::Case::canceled);
    job.status = canceled ? BridgeJobStatus::canceled : BridgeJobStatus::failed;
    job.errorCode = bridgeError ? bridgeError->code() : "transcription_failed";
    job.message = bridgeError ? bridgeError->what() : kGenericFailure;
    try {
      saveJob(job);
    } catch (const std::exception&) {
      // A revoked grant or deleted recording refuses the save; the job keeps its last state.
    }
    throw;
  }
}

}  // namespace sonvella
