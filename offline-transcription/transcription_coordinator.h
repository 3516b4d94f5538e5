#pragma once
// Transcription jobs on disk: starting, reading, cancelling and resuming them, the detached
// worker that transcribes one job file by file with checkpoints, and transcript paging.
//
// Every piece of state lives in files under the state folder; processes coordinate only through
// three advisory locks: "derived-maintenance.lock" (blocking, around every write of job files,
// markers and checkpoints, never held while waiting for another lock), "jobs/<id>/worker.lock"
// (held by a job's worker for its whole life) and "transcription.lock" (one transcribing worker
// per state folder).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/bridge_configuration.h"
#include "agent-bridge/service.h"
#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/transcription_job.h"
#include "offline-transcription/transcription_recordings.h"

namespace sonvella {

// Bytes of segment JSON one transcript page holds at most, well inside the 40 KB of text an
// agent client takes in one answer.
inline constexpr std::size_t kTranscriptPageTextBudget = 32768;

// Create with std::make_shared: the worker hands transcribers a weak reference to it.
// `service` must outlive the coordinator.
class BridgeTranscriptionCoordinator : public std::enable_shared_from_this<BridgeTranscriptionCoordinator> {
 public:
  BridgeTranscriptionCoordinator(const BridgeService& service, std::shared_ptr<const TranscriptionRecordings> recordings);

  // Finds the newest job of this client for the recording's current manifest or creates one,
  // and starts a worker unless the job is already finished.
  BridgeTranscriptionJob startJob(std::string_view recordingID);
  // The job, turned "paused" when its worker is found dead.
  BridgeTranscriptionJob jobStatus(std::string_view jobID);
  // Writes the cancel marker and saves the job "canceled"; a finished job is returned unchanged.
  BridgeTranscriptionJob cancelJob(std::string_view jobID);
  // Removes the job folders of recordings whose deletion tombstone exists.
  static void runDerivedMaintenance(const BridgeConfiguration& configuration);

  // The job file, checked against the client, the grant and the recording's current manifest.
  BridgeTranscriptionJob loadJob(std::string_view jobID) const;
  // Writes the job with a fresh `updatedAt` under the maintenance lock; the caller's copy keeps
  // its old `updatedAt`.
  void saveJob(const BridgeTranscriptionJob& job) const;
  std::filesystem::path jobFolder(std::string_view jobID) const;
  // Starts "SonvellaAgent transcribe-worker" for the job, detached; never waits for it.
  void launchWorker(std::string_view jobID) const;
  // Throws TaskCancellation, the authorisation errors of the job's recording, or canceled when
  // the job's cancel marker exists. Safe to call from an engine's threads.
  void checkJobCanceled(const BridgeTranscriptionJob& job) const;
  static bool isValidJob(const BridgeTranscriptionJob& job, std::string_view expectedID);

  // Runs the worker for one job until it is complete, fails or is cancelled. Ends quietly when
  // another worker owns the job or the job is already finished.
  void runWorker(std::string_view jobID, BridgeAudioTranscribing& transcriber);

  // One page of the job's transcript: up to `limit` (1 to 200) segments, fewer when their JSON
  // would pass kTranscriptPageTextBudget bytes (never fewer than one).
  BridgeTranscriptPage readTranscript(std::string_view jobID, const std::optional<std::string>& cursor,
                                      long long limit) const;

  // How the worker learns that its task was cancelled (for example by a signal); checked by
  // checkJobCanceled. Must be thread-safe.
  void setCancellationRequested(std::function<bool()> cancellationRequested) {
    cancellationRequested_ = std::move(cancellationRequested);
  }

  const BridgeService& service() const { return service_; }
  const TranscriptionRecordings& recordings() const { return *recordings_; }

 private:
  // Drops listed indices that are out of range or, for a complete job, without a readable
  // checkpoint; such a complete job becomes paused as interrupted.
  void trustOnlyReadableCheckpoints(BridgeTranscriptionJob& job) const;
  std::filesystem::path stateFile(const std::string& relativePath) const;

  const BridgeService& service_;
  std::shared_ptr<const TranscriptionRecordings> recordings_;
  std::function<bool()> cancellationRequested_;
};

}  // namespace sonvella
