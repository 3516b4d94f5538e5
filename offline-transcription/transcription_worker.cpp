/*
 * Transcribes the missing files of one job and saves progress after each, so a later run continues
 * where this one stopped. The locks are taken in a fixed order: the job's own, the shared queue
 * lock, then the engine lock. Next the completed indices are matched with the checkpoints on disk,
 * and each remaining file is filled from the store or the transcriber. Errors after the queue lock
 * is requested are saved in the job and rethrown.
 */
#include "offline-transcription/transcription_worker.h"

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

// Also bounds how long a cancel can go unnoticed while the job waits for the engine.
constexpr auto kLockPollInterval = std::chrono::milliseconds(250);
constexpr const char* kGenericFailure = "本机转写尚未完成，可稍后继续。";

}  // namespace

void TranscriptionWorker::writeCheckpoint(const BridgeTranscriptionJob& job, const BridgeAudioFile& file,
                                          std::vector<BridgeTranscriptSegment> segments) const {
  // Taken before the cancel check and held through the write. The cancel marker is written under
  // the same lock, so it cannot appear between the two.
  job_files::MaintenanceLock lock(jobs_.service().configuration().stateRoot);
  jobs_.checkJobCanceled(job);  // never a checkpoint after cancelJob wrote its marker
  BridgeTranscriptCheckpoint checkpoint{job.id, file.index, file.sha256, std::move(segments)};
  writePrivateFileAtomically(writeJson(checkpoint.toJson(), kStateFileJson),
                             containedFileURL(checkpointFilename(file.index), jobs_.jobFolder(job.id), false));
}

void TranscriptionWorker::run(std::string_view jobID, BridgeAudioTranscribing& transcriber) const {
  BridgeTranscriptionJob job = jobs_.loadJob(jobID);
  const fs::path folder = jobs_.jobFolder(job.id);
  const fs::path& stateRoot = jobs_.service().configuration().stateRoot;

  FileLock workerLock = job_files::openLock(folder, "worker.lock");
  if (!workerLock.tryLock()) return;  // another worker owns the job

  job = jobs_.loadJob(jobID);  // the job as it is now that this worker owns it
  if (job.isFinished()) return;
  jobs_.checkJobCanceled(job);  // stopped before any change: the job keeps what was saved last

  // The store this worker's engine reads and fills; nothing is stored without a fingerprint.
  std::optional<TranscriptStore> store;
  if (auto fingerprint = transcriber.fingerprint()) store.emplace(stateRoot, *fingerprint);

  // Declared outside the try block so that the handler can release them before it saves the job.
  std::optional<FileLock> queueLock;
  std::optional<FileLock> transcriptionLock;
  try {
    // Held shared while this job wants or has the engine: background transcription sees it and
    // gives way at its next check.
    queueLock.emplace(job_files::openLock(stateRoot, "transcription-queue.lock"));
    queueLock->lockShared();
    transcriptionLock.emplace(job_files::openLock(stateRoot, "transcription.lock"));
    // Polls instead of blocking, because a blocked wait could not notice a cancel.
    while (!transcriptionLock->tryLock()) {
      jobs_.checkJobCanceled(job);
      std::this_thread::sleep_for(kLockPollInterval);
    }

    // Read only after the wait, which may have been long; a manifest changed meanwhile would give
    // the file indices another meaning.
    TranscriptionRecording recording = jobs_.recordings().get(job.recordingID);
    if (!recording.complete || recording.manifestSHA256 != job.manifestSHA256)
      throw BridgeError(BridgeError::Case::incompleteRecording);

    // Corrects the list both ways. A checkpoint written just before a crash is added though the
    // job never listed it, and a listed file whose checkpoint is gone is done again.
    for (const auto& file : recording.audio) {
      if (validCheckpoint(folder, job, file)) job.completedIndices.insert(file.index);
      else job.completedIndices.erase(file.index);
    }
    job.coveredSeconds = job_files::coveredSeconds(recording.audio, job.completedIndices);
    job.status = BridgeJobStatus::running;
    job.errorCode.reset();
    job.message.reset();
    jobs_.saveJob(job);

    auto self = jobs_.weak_from_this();
    // Holds the coordinator weakly, so a late call after its end becomes a cancellation. `job` is
    // captured by reference, so the callback must not be used once run has returned.
    auto checkCanceled = [self, &job] {
      auto strong = self.lock();
      if (!strong) throw TaskCancellation();
      strong->checkJobCanceled(job);
    };
    for (const auto& file : recording.audio) {
      if (job.completedIndices.count(file.index)) continue;
      jobs_.checkJobCanceled(job);
      std::optional<std::vector<BridgeTranscriptSegment>> segments = store ? store->find(file) : std::nullopt;
      if (!segments) {
        const BridgeAudioFile own = fileTimeCopy(file);
        auto made = transcriber.transcribeAudioFile(own, checkCanceled);
        // A cancel that arrived during transcription stops here, before the result reaches the
        // store.
        jobs_.checkJobCanceled(job);
        job_files::checkSegments(made, own);
        segments = store ? store->put(file, made) : placeStoredSegments(made, file);
      }
      // The checkpoint goes first and the job second: a crash in between loses nothing, since the
      // next run finds the checkpoint, whereas the reverse order would list a file without a
      // result.
      writeCheckpoint(job, file, std::move(*segments));
      job.completedIndices.insert(file.index);
      job.coveredSeconds = job_files::coveredSeconds(recording.audio, job.completedIndices);
      jobs_.saveJob(job);
    }

    jobs_.checkJobCanceled(job);
    job.status = BridgeJobStatus::complete;
    jobs_.saveJob(job);
  } catch (const std::exception& error) {
    // Lets the next waiting job have the engine before saveJob waits for the maintenance lock.
    transcriptionLock.reset();
    queueLock.reset();
    auto bridgeError = dynamic_cast<const BridgeError*>(&error);
    bool canceled = dynamic_cast<const TaskCancellation*>(&error) ||
                    (bridgeError && bridgeError->errorCase() == BridgeError::Case::canceled);
    job.status = canceled ? BridgeJobStatus::canceled : BridgeJobStatus::failed;
    job.errorCode = bridgeError ? bridgeError->code() : "transcription_failed";
    job.message = bridgeError ? bridgeError->what() : kGenericFailure;
    try {
      jobs_.saveJob(job);
    } catch (const std::exception&) {
      // A revoked grant or deleted recording refuses the save; the job keeps its last state.
    }
    // Passes on the original error, even when saving the job failed too.
    throw;
  }
}

}  // namespace sonvella
