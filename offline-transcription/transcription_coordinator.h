#pragma once
// Transcription jobs on disk: starting, reading, cancelling and resuming them. The coordinator
// owns the job files and hands out its parts: the detached worker that transcribes one job file
// by file with checkpoints (transcription_worker.h) and transcript paging (transcript_reader.h);
// derived_maintenance.h sweeps what deleted recordings leave in the state folder.
//
// Every piece of state lives in files under the state folder; processes coordinate only through
// advisory locks: "derived-maintenance.lock" (blocking, around every write of job files, markers,
// checkpoints and stored transcripts, never held while waiting for another lock), "jobs.lock"
// (blocking, around finding or creating a job, so simultaneous starts share one job),
// "jobs/<id>/worker.lock" (held by a job's worker for its whole life), "transcription.lock" (one
// transcribing process per state folder) and "transcription-queue.lock" (held shared by every
// worker that wants or has the engine, so background transcription gives way).
//
// Transcripts already in the state folder's store are not made again: a job takes them as its
// checkpoints, and the worker stores what it makes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/bridge_configuration.h"
#include "agent-bridge/service.h"
#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/transcript_store.h"
#include "offline-transcription/transcription_checkpoint.h"
#include "offline-transcription/transcription_job.h"
#include "offline-transcription/transcription_recordings.h"

namespace sonvella {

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

  // TranscriptionWorker::run for the job.
  void runWorker(std::string_view jobID, BridgeAudioTranscribing& transcriber) const;
  // TranscriptReader::page of the job's transcript.
  BridgeTranscriptPage readTranscript(std::string_view jobID, const std::optional<std::string>& cursor,
                                      long long limit) const;

  // How the worker learns that its task was cancelled (for example by a signal); checked by
  // checkJobCanceled. Must be thread-safe.
  void setCancellationRequested(std::function<bool()> cancellationRequested) {
    cancellationRequested_ = std::move(cancellationRequested);
  }

  // The store jobs read before starting a worker; without it every file goes to the worker.
  void useTranscriptStore(const std::optional<TranscriptFingerprint>& fingerprint);

  const BridgeService& service() const { return service_; }
  const TranscriptionRecordings& recordings() const { return *recordings_; }

 private:
  // Drops listed indices that are out of range or, for a complete job, without a readable
  // checkpoint; such a complete job becomes paused as interrupted.
  void trustOnlyReadableCheckpoints(BridgeTranscriptionJob& job) const;
  std::filesystem::path stateFile(const std::string& relativePath) const;
  // Takes every stored file that lacks a checkpoint as finished; true when any was taken.
  bool takeStoredTranscripts(BridgeTranscriptionJob& job, const TranscriptionRecording& recording) const;
  // Starts the job's worker; a launch failure is saved in the job ("worker_unavailable").
  BridgeTranscriptionJob launchOrFail(BridgeTranscriptionJob job);

  const BridgeService& service_;
  std::shared_ptr<const TranscriptionRecordings> recordings_;
  std::function<bool()> cancellationRequested_;
  std::optional<TranscriptStore> store_;
};

}  // namespace sonvella
