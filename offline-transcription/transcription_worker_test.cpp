#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "foundation/file_lock.h"
#include "foundation/timestamp.h"
#include "tests/support/job_test_fixture.h"

namespace sonvella::testing {
namespace {

using Status = BridgeJobStatus;
using Segments = std::vector<BridgeTranscriptSegment>;

class WorkerTest : public JobFixture {};

TEST_F(WorkerTest, TranscribesEveryFileWithOneCheckpointEach) {
  auto recording = addRecording(4, 250.5);
  auto job = makeJob(recording);
  ScriptedTranscriber transcriber;
  transcriber.script = [](const BridgeAudioFile& file, auto&) {
    if (file.index == 2) return Segments{};  // silence still counts as done
    return ScriptedTranscriber::evenSegments(file, 3);
  };
  EXPECT_EQ(runWorker(job.id, transcriber), "");

  auto done = coordinator->loadJob(job.id);
  EXPECT_EQ(done.status, Status::complete);
  EXPECT_EQ(done.completedIndices, (std::set<std::int64_t>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(done.coveredSeconds, 4 * 250.5);
  EXPECT_FALSE(done.errorCode);
  EXPECT_EQ(transcriber.calls, (std::vector<std::int64_t>{0, 1, 2, 3}));
  auto empty = readBoundedJSON<BridgeTranscriptCheckpoint>(checkpointPath(job, 2), kJobFileByteLimit);
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.sourceSHA256, recording.audio[2].sha256);
  EXPECT_EQ(empty.jobID, job.id);

  // A finished job is left alone by the next worker.
  ScriptedTranscriber again;
  EXPECT_EQ(runWorker(job.id, again), "");
  EXPECT_TRUE(again.calls.empty());
  EXPECT_EQ(coordinator->loadJob(job.id).updatedAt, done.updatedAt);
}

TEST_F(WorkerTest, ResumesFromValidCheckpointsOnly) {
  auto recording = addRecording(8, 100);
  auto job = makeJob(recording);
  ScriptedTranscriber first;
  first.script = [](const BridgeAudioFile& file, auto&) {
    if (file.index == 4) throw std::runtime_error("engine crashed");
    return ScriptedTranscriber::evenSegments(file, 1);
  };
  EXPECT_EQ(runWorker(job.id, first), "other");
  auto failed = coordinator->loadJob(job.id);
  EXPECT_EQ(failed.status, Status::failed);
  EXPECT_EQ(failed.errorCode, "transcription_failed");
  EXPECT_EQ(failed.message, "本机转写尚未完成，可稍后继续。");
  EXPECT_EQ(failed.completedIndices, (std::set<std::int64_t>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(failed.coveredSeconds, 400);

  // Spoil two checkpoints: one of another job, one for audio whose digest changed.
  auto foreign = readBoundedJSON<BridgeTranscriptCheckpoint>(checkpointPath(job, 1), kJobFileByteLimit);
  foreign.jobID = makeUUID();
  writePrivateFileAtomically(writeJson(foreign.toJson(), kStateFileJson), checkpointPath(job, 1));
  auto stale = readBoundedJSON<BridgeTranscriptCheckpoint>(checkpointPath(job, 3), kJobFileByteLimit);
  stale.sourceSHA256 = sha256Hex("older audio");
  writePrivateFileAtomically(writeJson(stale.toJson(), kStateFileJson), checkpointPath(job, 3));
  // A checkpoint for a file not done yet, oversized: ignored, file transcribed.
  files::writeFileAtomically(checkpointPath(job, 6), std::string(kJobFileByteLimit + 1, ' '));

  ScriptedTranscriber second;
  EXPECT_EQ(runWorker(job.id, second), "");
  EXPECT_EQ(second.calls, (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7}));
  auto done = coordinator->loadJob(job.id);
  EXPECT_EQ(done.status, Status::complete);
  EXPECT_DOUBLE_EQ(done.coveredSeconds, 800);
  EXPECT_EQ(readBoundedJSON<BridgeTranscriptCheckpoint>(checkpointPath(job, 1), kJobFileByteLimit).jobID, job.id);
}

TEST_F(WorkerTest, KilledWhileSavingTheJobLosesNoCheckpoint) {
  // What a kill between a checkpoint and the job save leaves: the checkpoint, a job file one
  // file behind with status "running", and the save's temporary file.
  auto recording = addRecording(5, 100);
  auto job = makeJob(recording);
  ScriptedTranscriber first;
  first.script = [](const BridgeAudioFile& file, auto&) {
    if (file.index == 3) throw std::runtime_error("stop here");
    return ScriptedTranscriber::evenSegments(file, 1);
  };
  ASSERT_EQ(runWorker(job.id, first), "other");
  auto behind = coordinator->loadJob(job.id);
  behind.status = Status::running;
  behind.completedIndices = {0, 1};
  behind.coveredSeconds = 200;
  writeJobFile(behind);
  files::writeFileAtomically(coordinator->jobFolder(job.id) / ".pending-0A0B", "{\"version\": 1");

  ScriptedTranscriber second;
  EXPECT_EQ(runWorker(job.id, second), "");
  EXPECT_EQ(second.calls, (std::vector<std::int64_t>{3, 4}));
  auto done = coordinator->loadJob(job.id);
  EXPECT_EQ(done.status, Status::complete);
  EXPECT_DOUBLE_EQ(done.coveredSeconds, 500);
}

TEST_F(WorkerTest, SegmentsOutsideTheirFileFailTheJob) {
  struct Case {
    const char* name;
    std::function<void(BridgeTranscriptSegment&, const BridgeAudioFile&)> change;
    bool accepted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {"ends 0.04 after the file", [](auto& s, auto& f) { s.endSeconds = f.startSeconds + f.durationSeconds + 0.04; }, true},
      {"starts 0.04 before the file", [](auto& s, auto& f) { s.startSeconds = f.startSeconds - 0.04; }, true},
      {"ends 0.06 after the file", [](auto& s, auto& f) { s.endSeconds = f.startSeconds + f.durationSeconds + 0.06; }, false},
      {"starts 0.06 before the file", [](auto& s, auto& f) { s.startSeconds = f.startSeconds - 0.06; }, false},
      {"other file's index", [](auto& s, auto& f) { s.sourceIndex = f.index + 1; }, false},
      {"start after end", [](auto& s, auto&) { std::swap(s.startSeconds, s.endSeconds); }, false},
      {"not a number", [nan](auto& s, auto&) { s.endSeconds = nan; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = addRecording(3, 60);
    auto job = makeJob(recording);
    ScriptedTranscriber transcriber;
    transcriber.script = [&](const BridgeAudioFile& file, auto&) {
      auto segments = ScriptedTranscriber::evenSegments(file, 1);
      if (file.index == 1) c.change(segments[0], file);
      return segments;
    };
    std::string error = runWorker(job.id, transcriber);
    auto after = coordinator->loadJob(job.id);
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(after.status, Status::complete);
    } else {
      EXPECT_EQ(error, "audio_integrity_failed");
      EXPECT_EQ(after.status, Status::failed);
      EXPECT_EQ(after.errorCode, "audio_integrity_failed");
      EXPECT_EQ(after.message, "录音校验失败，请在电脑配套应用中重新同步。");
      EXPECT_EQ(after.completedIndices, (std::set<std::int64_t>{0}));
      EXPECT_FALSE(std::filesystem::exists(checkpointPath(job, 1)));
    }
  }
}

TEST_F(WorkerTest, CancelDuringTranscriptionStopsBeforeTheCheckpoint) {
  auto recording = addRecording(5, 30);
  auto job = makeJob(recording);
  ScriptedTranscriber transcriber;
  transcriber.script = [&](const BridgeAudioFile& file, const std::function<void()>& check) {
    if (file.index == 2) {
      // Another process cancels while the engine decodes; the engine's next check sees it.
      auto other = std::make_shared<BridgeTranscriptionCoordinator>(*service, recordings);
      auto canceled = other->cancelJob(job.id);
      EXPECT_EQ(canceled.status, Status::canceled);
      check();
    }
    return ScriptedTranscriber::evenSegments(file, 1);
  };
  EXPECT_EQ(runWorker(job.id, transcriber), "canceled");
  auto after = coordinator->loadJob(job.id);
  EXPECT_EQ(after.status, Status::canceled);
  EXPECT_EQ(after.errorCode, "canceled");
  EXPECT_EQ(after.message, "任务已取消，原录音保持不变。");
  EXPECT_EQ(after.completedIndices, (std::set<std::int64_t>{0, 1}));
  EXPECT_TRUE(std::filesystem::exists(checkpointPath(job, 1)));
  EXPECT_FALSE(std::filesystem::exists(checkpointPath(job, 2)));

  // A worker started while the marker is still there stops before touching the job.
  ScriptedTranscriber next;
  EXPECT_EQ(runWorker(job.id, next), "canceled");
  EXPECT_TRUE(next.calls.empty());
  EXPECT_EQ(coordinator->loadJob(job.id).updatedAt, after.updatedAt);
}

TEST_F(WorkerTest, CancelMarkerWrittenAfterTheEngineReturnedStillPreventsTheCheckpoint) {
  auto recording = addRecording(3, 30);
  auto job = makeJob(recording);
  ScriptedTranscriber transcriber;
  transcriber.script = [&](const BridgeAudioFile& file, auto&) {
    if (file.index == 1) {
      auto other = std::make_shared<BridgeTranscriptionCoordinator>(*service, recordings);
      other->cancelJob(job.id);  // the engine does not check again before returning
    }
    return ScriptedTranscriber::evenSegments(file, 1);
  };
  EXPECT_EQ(runWorker(job.id, transcriber), "canceled");
  EXPECT_FALSE(std::filesystem::exists(checkpointPath(job, 1)));
  EXPECT_EQ(coordinator->loadJob(job.id).status, Status::canceled);
}

TEST_F(WorkerTest, TaskCancellationEndsCanceledWithTheGenericCode) {
  auto recording = addRecording(3, 30);
  auto job = makeJob(recording);
  std::atomic<bool> stop{false};
  coordinator->setCancellationRequested([&] { return stop.load(); });
  ScriptedTranscriber transcriber;
  transcriber.script = [&](const BridgeAudioFile& file, auto&) {
    if (file.index == 1) stop = true;
    return ScriptedTranscriber::evenSegments(file, 1);
  };
  EXPECT_EQ(runWorker(job.id, transcriber), "task-cancelled");
  auto after = coordinator->loadJob(job.id);
  EXPECT_EQ(after.status, Status::canceled);
  EXPECT_EQ(after.errorCode, "transcription_failed");
  EXPECT_EQ(after.message, "本机转写尚未完成，可稍后继续。");
  EXPECT_EQ(after.completedIndices, (std::set<std::int64_t>{0}));
}

TEST_F(WorkerTest, RevokedGrantOrDeletedRecordingStopsTheWorkerAndKeepsTheJobRunning) {
  for (bool deleteRecording : {false, true}) {
    SCOPED_TRACE(deleteRecording ? "deleted" : "revoked");
    auto recording = addRecording(3, 30);
    auto job = makeJob(recording);
    ScriptedTranscriber transcriber;
    transcriber.script = [&](const BridgeAudioFile& file, const std::function<void()>& check) {
      if (file.index == 1) {
        if (deleteRecording) writeTombstone(recording.id);
        else AgentAccessController(configuration.stateRoot).revoke("tester");
        check();
      }
      return ScriptedTranscriber::evenSegments(file, 1);
    };
    EXPECT_EQ(runWorker(job.id, transcriber), deleteRecording ? "recording_not_found" : "not_authorized");
    if (!deleteRecording) grantClient("tester");
    auto stored = readBoundedJSON<BridgeTranscriptionJob>(coordinator->jobFolder(job.id) / "job.json", kJobFileByteLimit);
    EXPECT_EQ(stored.status, Status::running);
    EXPECT_EQ(stored.completedIndices, (std::set<std::int64_t>{0}));
    if (!deleteRecording) {
      // Access is back: the dead worker's job reads as interrupted.
      EXPECT_EQ(coordinator->jobStatus(job.id).message, "转写曾中断，再次开始即可继续。");
    }
  }
}

TEST_F(WorkerTest, ChangedOrIncompleteRecordingFailsAsIncomplete) {
  auto recording = addRecording(2, 30);
  auto job = makeJob(recording);
  recording.complete = false;
  recordings->put(recording);
  ScriptedTranscriber transcriber;
  EXPECT_EQ(runWorker(job.id, transcriber), "recording_incomplete");
  auto after = coordinator->loadJob(job.id);
  EXPECT_EQ(after.status, Status::failed);
  EXPECT_EQ(after.errorCode, "recording_incomplete");
  EXPECT_TRUE(transcriber.calls.empty());
}

TEST_F(WorkerTest, SecondWorkerOfTheSameJobEndsAtOnce) {
  auto recording = addRecording(2, 30);
  auto job = makeJob(recording);
  FileLock held(coordinator->jobFolder(job.id) / "worker.lock");
  ASSERT_TRUE(held.tryLock());
  ScriptedTranscriber transcriber;
  EXPECT_EQ(runWorker(job.id, transcriber), "");
  EXPECT_TRUE(transcriber.calls.empty());
  EXPECT_EQ(coordinator->loadJob(job.id), job);
}

TEST_F(WorkerTest, WaitsQueuedWhileAnotherWorkerTranscribes) {
  auto recording = addRecording(2, 30);
  auto job = makeJob(recording);
  FileLock transcribing(configuration.stateRoot / "transcription.lock");
  ASSERT_TRUE(transcribing.tryLock());
  ScriptedTranscriber transcriber;
  std::string error = "not run";
  std::thread worker([&] { error = runWorker(job.id, transcriber); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(coordinator->loadJob(job.id).status, Status::queued);
  EXPECT_TRUE(transcriber.calls.empty());
  transcribing.unlock();
  worker.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(coordinator->loadJob(job.id).status, Status::complete);
}

TEST_F(WorkerTest, CancelWhileWaitingForTheTranscriptionLock) {
  auto recording = addRecording(2, 30);
  auto job = makeJob(recording);
  FileLock transcribing(configuration.stateRoot / "transcription.lock");
  ASSERT_TRUE(transcribing.tryLock());
  ScriptedTranscriber transcriber;
  std::string error;
  std::thread worker([&] { error = runWorker(job.id, transcriber); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  coordinator->cancelJob(job.id);
  worker.join();
  EXPECT_EQ(error, "canceled");
  EXPECT_TRUE(transcriber.calls.empty());
  EXPECT_EQ(coordinator->loadJob(job.id).status, Status::canceled);
}

}  // namespace
}  // namespace sonvella::testing
