/*
 * Drives the coordinator against real job files, markers and locks: starting, resuming,
 * cancelling, loading and telling dead workers from live ones. The usual path is to add a
 * recording through the fixture, get a job for it, change files, locks or configuration
 * underneath, and ask the coordinator again. Refusals are compared by their BridgeError code.
 * Worker runs use a scripted transcriber whose recorded calls show which audio files were really
 * transcribed again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/file_lock.h"
#include "foundation/timestamp.h"
#include "tests/support/job_test_fixture.h"

namespace sonvella::testing {
namespace {

using Status = BridgeJobStatus;

class JobsTest : public JobFixture {
 protected:
  // Turns a refusal into its code, with an empty result meaning that nothing was thrown.
  // Exceptions of other types pass through, so an unexpected kind of error fails the test instead
  // of being compared.
  std::string errorCode(const std::function<void()>& call) {
    try {
      call();
      return "";
    } catch (const BridgeError& e) {
      return e.code();
    }
  }
  // Backdates the job by writing its file directly, because saveJob would put a fresh `updatedAt`
  // in it. The job is taken by value: the caller's copy keeps its old timestamp unless it takes
  // the returned one.
  BridgeTranscriptionJob withUpdatedAt(BridgeTranscriptionJob job, std::chrono::seconds age) {
    job.updatedAt = formatTimestamp(now() - age);
    writeJobFile(job);
    return job;
  }
};

TEST_F(JobsTest, StartCreatesOneJobPerRecordingAndManifest) {
  auto recording = addRecording(3, 10);
  // Recording IDs are lower case in the library, so an upper-case argument must lead to the same
  // recording, and the job must store the lower-case form.
  auto first = coordinator->startJob(toUpperASCII(recording.id));
  EXPECT_EQ(first.status, Status::queued);
  EXPECT_EQ(first.recordingID, recording.id);
  EXPECT_EQ(first.totalSegments, 3);
  EXPECT_EQ(first.modelID, "openai_whisper-large-v3-v20240930_626MB");
  EXPECT_TRUE(BridgeTranscriptionCoordinator::isValidJob(first, first.id));
  // A second start finds the queued job and returns it instead of creating another.
  EXPECT_EQ(coordinator->startJob(recording.id).id, first.id);

  // A new manifest hides the old job and gets a job of its own.
  recording.manifestSHA256 = sha256Hex("revision 2");
  // The job file itself is untouched; only the digest it was made for no longer equals the current
  // one, which is enough for loadJob to refuse it.
  recordings->put(recording);
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(first.id); }), "audio_integrity_failed");
  auto second = coordinator->startJob(recording.id);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.manifestSHA256, recording.manifestSHA256);

  // Another client's jobs are invisible to this one.
  grantClient("other");
  BridgeService otherService(configuration, "other", credentialOf("other"));
  auto other = std::make_shared<BridgeTranscriptionCoordinator>(otherService, recordings);
  EXPECT_EQ(errorCode([&] { other->loadJob(second.id); }), "not_authorized");
  // The same recording and manifest still give a separate job here, because a job is also bound to
  // its client.
  EXPECT_NE(other->startJob(recording.id).id, second.id);
}

TEST_F(JobsTest, StartRefusesIncompleteRecordings) {
  auto recording = addRecording(2, 10);
  recording.complete = false;
  recordings->put(recording);
  EXPECT_EQ(errorCode([&] { coordinator->startJob(recording.id); }), "recording_incomplete");
  // A malformed ID is reported as a bad argument, not as an unknown recording.
  EXPECT_EQ(errorCode([&] { coordinator->startJob("not-a-uuid"); }), "invalid_argument");
}

TEST_F(JobsTest, StartResumesStoppedJobsAndLeavesFinishedOnesAlone) {
  auto recording = addRecording(2, 10);
  auto job = makeJob(recording);
  coordinator->cancelJob(job.id);
  ASSERT_TRUE(std::filesystem::exists(coordinator->jobFolder(job.id) / "cancel"));
  // Resuming has to undo both traces of the cancel, the saved status with its error and the marker
  // file. If the marker stayed, the new worker's first checkJobCanceled would throw and the job
  // could never continue.
  auto resumed = coordinator->startJob(recording.id);
  EXPECT_EQ(resumed.id, job.id);
  EXPECT_EQ(resumed.status, Status::queued);
  EXPECT_FALSE(resumed.errorCode);
  EXPECT_FALSE(resumed.message);
  EXPECT_FALSE(std::filesystem::exists(coordinator->jobFolder(job.id) / "cancel"));

  ScriptedTranscriber transcriber;
  ASSERT_EQ(runWorker(job.id, transcriber), "");
  auto finished = coordinator->loadJob(job.id);
  configuration.executableURL.reset();  // no worker may be started for a finished job
  BridgeService noWorker(configuration, "tester", credentialOf("tester"));
  auto coordinator2 = std::make_shared<BridgeTranscriptionCoordinator>(noWorker, recordings);
  // The comparison covers all fields including `updatedAt`, so it would also notice a finished job
  // being saved again with a new timestamp.
  EXPECT_EQ(coordinator2->startJob(recording.id), finished);
  EXPECT_EQ(coordinator2->cancelJob(job.id), finished);
}

// A job file that lists more than its folder holds never reports a complete transcript; the
// next start resumes it and the worker redoes what is missing.
TEST_F(JobsTest, FinishedJobClaimingMissingCheckpointsIsInterruptedAndResumed) {
  // `damage` receives the finished job and spoils its files; `redone` lists the file indices the
  // second worker run must ask the transcriber for.
  struct Case {
    const char* name;
    std::function<void(BridgeTranscriptionJob&)> damage;
    std::vector<std::int64_t> redone;
  };
  const Case cases[] = {
      {"checkpoint removed", [this](BridgeTranscriptionJob& job) { std::filesystem::remove(checkpointPath(job, 1)); },
       {1}},
      {"checkpoint unreadable",
       [this](BridgeTranscriptionJob& job) { files::writeFileAtomically(checkpointPath(job, 1), "{\"jobID\":"); },
       {1}},
      {"checkpoint of another index",
       [this](BridgeTranscriptionJob& job) {
         // The copied checkpoint parses well but names index 0, so it must not count as the result
         // of file 1.
         std::filesystem::copy_file(checkpointPath(job, 0), checkpointPath(job, 1),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       {1}},
      {"index beyond the file count",
       [this](BridgeTranscriptionJob& job) {
         // Two indices for two files satisfy the count in isFinished (2 == 2), yet 7 lies outside
         // 0..1. Only a range check reveals that the list is wrong.
         job.completedIndices = {0, 7};
         writeJobFile(job);
       },
       {}},  // the worker finds the good checkpoint of file 1 again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own recording and job, so damage from one case cannot reach the next.
    auto recording = addRecording(2, 10);
    auto job = makeJob(recording);
    ScriptedTranscriber transcriber;
    ASSERT_EQ(runWorker(job.id, transcriber), "");
    job = coordinator->loadJob(job.id);
    ASSERT_TRUE(job.isFinished());
    c.damage(job);

    auto loaded = coordinator->loadJob(job.id);
    EXPECT_EQ(loaded.status, Status::paused);
    EXPECT_EQ(jobStatusDocument(coordinator->jobStatus(job.id))["complete"], false);
    auto page = coordinator->readTranscript(job.id, std::nullopt, 200);
    EXPECT_FALSE(page.complete);
    EXPECT_EQ(page.segments.size(), 2u);  // the one good file's part

    auto resumed = coordinator->startJob(recording.id);
    EXPECT_EQ(resumed.id, job.id);
    EXPECT_EQ(resumed.status, Status::queued);
    // Drops the calls of the first full run, leaving only what the resumed run transcribes to be
    // compared with `redone`.
    transcriber.calls.clear();
    ASSERT_EQ(runWorker(job.id, transcriber), "");
    EXPECT_EQ(transcriber.calls, c.redone);
    EXPECT_TRUE(coordinator->loadJob(job.id).isFinished());
    EXPECT_TRUE(coordinator->readTranscript(job.id, std::nullopt, 200).complete);
  }
}

TEST_F(JobsTest, MissingWorkerExecutableFailsTheJob) {
  auto recording = addRecording(2, 10);
  files::writeFileAtomically(root / "not-executable", "#!/bin/sh\n", 0644);
  std::string notExecutable = (root / "not-executable").string();
  // Three ways to lack a worker: none configured, a path that does not exist, and an existing file
  // without execute permission.
  for (const char* executable : {"", "/nonexistent/SonvellaAgent", notExecutable.c_str()}) {
    SCOPED_TRACE(executable);
    configuration.executableURL = *executable ? std::optional<std::filesystem::path>(executable) : std::nullopt;
    BridgeService noWorker(configuration, "tester", credentialOf("tester"));
    auto c = std::make_shared<BridgeTranscriptionCoordinator>(noWorker, recordings);
    try {
      c->startJob(recording.id);
      // Without this line a start that wrongly succeeds would skip the catch block and pass
      // unnoticed.
      ADD_FAILURE() << "started";
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.code(), std::string("unsupported"));
      EXPECT_STREQ(e.what(), "本机转写工具尚未安装，请重新打开电脑配套应用完成设置。");
    }
  }
  // startJob threw instead of returning the job, so its ID is taken from the folder name. The
  // failure must be in the job file as well as in the exception.
  auto jobs = std::filesystem::directory_iterator(configuration.stateRoot / "jobs");
  auto job = coordinator->loadJob(jobs->path().filename().string());
  EXPECT_EQ(job.status, Status::failed);
  EXPECT_EQ(job.errorCode, "worker_unavailable");
}

TEST_F(JobsTest, StatusDetectsDeadWorkers) {
  auto recording = addRecording(2, 10);
  auto job = makeJob(recording);
  auto lockPath = coordinator->jobFolder(job.id) / "worker.lock";

  // Queued: suspect only after 30 seconds.
  withUpdatedAt(job, std::chrono::seconds(29));
  EXPECT_EQ(coordinator->jobStatus(job.id).status, Status::queued);
  withUpdatedAt(job, std::chrono::seconds(31));
  auto neverStarted = coordinator->jobStatus(job.id);
  EXPECT_EQ(neverStarted.status, Status::paused);
  EXPECT_EQ(neverStarted.message, "转写未能启动，再次开始即可继续。");
  // Reading the job again shows that jobStatus saved the pause and did not merely report it.
  EXPECT_EQ(coordinator->loadJob(job.id).status, Status::paused);

  // Running without a lock file: nothing can be proved.
  job.status = Status::running;
  writeJobFile(job);
  EXPECT_EQ(coordinator->jobStatus(job.id).status, Status::running);

  // Running with a live worker, then with the worker gone.
  FileLock worker(lockPath);
  // The test plays the worker inside its own process. This works only because a lock held through
  // one FileLock also refuses a second one opened by the same process.
  ASSERT_TRUE(worker.tryLock());
  EXPECT_EQ(coordinator->jobStatus(job.id).status, Status::running);
  // The lock file remains but is free. Unlike a missing file, that proves a worker once had the
  // job and has ended.
  worker.unlock();
  auto interrupted = coordinator->jobStatus(job.id);
  EXPECT_EQ(interrupted.status, Status::paused);
  EXPECT_EQ(interrupted.message, "转写曾中断，再次开始即可继续。");

  // A stale queued job whose worker holds its lock while waiting for its turn stays queued.
  withUpdatedAt(job, std::chrono::seconds(60));
  job.status = Status::queued;
  withUpdatedAt(job, std::chrono::seconds(60));
  // At 60 seconds the job is past the limit and would be paused, as at 31 seconds above; the held
  // lock alone keeps it queued.
  ASSERT_TRUE(worker.tryLock());
  EXPECT_EQ(coordinator->jobStatus(job.id).status, Status::queued);
}

TEST_F(JobsTest, CancelWritesTheMarkerAndReportsCanceledAtOnce) {
  auto recording = addRecording(2, 10);
  auto job = makeJob(recording);
  // No worker runs here, so the canceled state must come from cancelJob itself and not from a
  // worker noticing the marker.
  auto canceled = coordinator->cancelJob(job.id);
  EXPECT_EQ(canceled.status, Status::canceled);
  EXPECT_EQ(canceled.errorCode, "canceled");
  EXPECT_EQ(canceled.message, "任务已取消，原录音保持不变。");
  EXPECT_EQ(files::readFile(coordinator->jobFolder(job.id) / "cancel"), "cancel");
  EXPECT_EQ(coordinator->jobStatus(job.id).status, Status::canceled);
}

TEST_F(JobsTest, LoadRefusesBrokenJobFiles) {
  auto recording = addRecording(2, 10);
  auto job = makeJob(recording);
  auto file = coordinator->jobFolder(job.id) / "job.json";
  auto text = files::readFile(file);

  // Trailing spaces keep the JSON valid, so only the size decides: 8388609 bytes are refused, and
  // exactly 8388608 are accepted below.
  files::writeFileAtomically(file, text + std::string(kJobFileByteLimit + 1 - text.size(), ' '));
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(job.id); }), "job_not_found");
  files::writeFileAtomically(file, text + std::string(kJobFileByteLimit - text.size(), ' '));
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(job.id); }), "");
  // Valid JSON that lacks required fields is reported like an absent job, not as a decoding error.
  files::writeFileAtomically(file, "{\"version\": 1}");
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(job.id); }), "job_not_found");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(root / "elsewhere.json", file);
  // The link's target now holds a valid job, so the refusal can only be due to the link.
  files::writeFileAtomically(root / "elsewhere.json", text);
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(job.id); }), "job_not_found");
  EXPECT_EQ(errorCode([&] { coordinator->loadJob(makeUUID()); }), "job_not_found");
  // The ID becomes a folder name, so one that would lead out of the jobs folder is an invalid
  // argument, not a job to look for.
  EXPECT_EQ(errorCode([&] { coordinator->loadJob("../x"); }), "invalid_argument");
}

TEST_F(JobsTest, LocksAreRefusedThroughSymbolicLinks) {
  auto recording = addRecording(2, 10);
  auto job = makeJob(recording);
  // create_symlink fails when the name exists, so a lock file left by earlier saves has to go
  // first.
  std::filesystem::remove(configuration.stateRoot / "derived-maintenance.lock");
  std::filesystem::create_symlink(root / "target.lock", configuration.stateRoot / "derived-maintenance.lock");
  EXPECT_EQ(errorCode([&] { coordinator->saveJob(job); }), "unsafe_path");
  // The link points to nothing; opening the lock through it would have created the target.
  EXPECT_FALSE(std::filesystem::exists(root / "target.lock"));
}

TEST_F(JobsTest, StatusDocumentAddsCompleteAndFraction) {
  auto recording = addRecording(4, 10);
  auto job = makeJob(recording);
  // Three of four segments give 3 / 4 = 0.75; the gap at index 1 does not matter, only the count
  // does.
  job.completedIndices = {0, 2, 3};
  auto partial = jobStatusDocument(job);
  EXPECT_EQ(partial["complete"], false);
  EXPECT_DOUBLE_EQ(partial["fraction"].get<double>(), 0.75);
  EXPECT_FALSE(partial.contains("errorCode"));
  job.completedIndices.insert(1);
  job.status = Status::complete;
  EXPECT_EQ(jobStatusDocument(job)["complete"], true);
  // With no segments the fraction must be 0.0 and not the result of dividing 4 by 0.
  job.totalSegments = 0;
  EXPECT_EQ(jobStatusDocument(job)["fraction"], 0.0);
}

}  // namespace
}  // namespace sonvella::testing
