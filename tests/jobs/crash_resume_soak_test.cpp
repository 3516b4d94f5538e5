// Crash-resume soak: a worker killed at random moments and restarted with `transcribe`, while
// readers keep reading the job. The job must end complete with every checkpoint valid, and no
// reader may ever see an unreadable job file.
#include <atomic>
#include <random>

#include "agent-bridge/bridge_files.h"
#include "offline-transcription/transcription_checkpoint.h"
#include "tests/jobs/jobs_process_fixture.h"

namespace sonvella::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(JobsProcessTest, CrashResumeSoak) {
  constexpr int kFiles = 20;
  constexpr int kKills = 50;
  std::string recording = addRecording(kFiles);
  script({{"delayMs", 40}});
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> killDelayMs(0, 80);

  // Readers: the job file read directly as fast as possible, and the `job` command.
  std::string id = json({"transcribe", "--id", recording})["id"];
  std::atomic<bool> stop{false};
  std::atomic<int> fileReads{0}, fileFailures{0}, commandReads{0}, commandFailures{0};
  std::thread fileReader([&] {
    auto path = jobFolder(id) / "job.json";
    while (!stop) {
      try {
        readBoundedJSON<BridgeTranscriptionJob>(path, kJobFileByteLimit);
      } catch (const std::exception&) {
        ++fileFailures;
      }
      ++fileReads;
    }
  });
  std::thread commandReader([&] {
    while (!stop) {
      auto result = agent({"job", "--id", id});
      if (result.status != 0) ++commandFailures;
      ++commandReads;
    }
  });

  ASSERT_TRUE(waitUntil([&] { return currentWorkerPid() != 0; }, 10s));
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      stop = true;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joiner{stop, fileReader, commandReader};  // also when an assertion ends the test early
  int kills = 0, finishedBeforeKill = 0;
  // Rounds whose worker had already ended (see below) do not count as kills.
  for (int round = 0; kills < kKills && round < 2 * kKills; ++round) {
    if (round > 0) {
      int before = currentWorkerPid();
      auto started = json({"transcribe", "--id", recording});
      EXPECT_EQ(started["id"], id);
      if (started["complete"] == true) break;
      ASSERT_TRUE(waitUntil([&] { return currentWorkerPid() != before; }, 10s));
    }
    int pid = currentWorkerPid();
    std::this_thread::sleep_for(std::chrono::milliseconds(killDelayMs(random)));
    if (processAlive(pid) && ::kill(pid, SIGKILL) == 0) ++kills;
    else ++finishedBeforeKill;
    ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }, 10s));
  }

  // The last restart runs to the end. A `job` read that finds the killed worker's lock free
  // holds that lock for a moment; a worker starting just then leaves the job to it, and the job
  // reads "paused". An agent starts it again, and so does this test.
  nlohmann::json done = nlohmann::json::object();
  int restarts = 0;
  for (; restarts < 20 && done.value("complete", false) != true; ++restarts) {
    json({"transcribe", "--id", recording});
    done = waitForJob(id, [](auto& j) { return j["complete"] == true || isStatus(j, "paused"); }, 60s);
  }
  stop = true;
  fileReader.join();
  commandReader.join();

  EXPECT_EQ(done["status"], "complete");
  EXPECT_NEAR(done["coveredSeconds"].get<double>(), sumOfDurations(kFiles), 1e-9);
  auto get = json({"get", "--id", recording});
  ASSERT_EQ(get["audio"].size(), static_cast<size_t>(kFiles));
  for (const auto& file : get["audio"]) {
    auto checkpoint = readBoundedJSON<BridgeTranscriptCheckpoint>(
        jobFolder(id) / checkpointFilename(file["index"].get<int>()), kJobFileByteLimit);
    EXPECT_EQ(checkpoint.jobID, id);
    EXPECT_EQ(checkpoint.sourceIndex, file["index"].get<int>());
    EXPECT_EQ(checkpoint.sourceSHA256, file["sha256"]);
    EXPECT_EQ(checkpoint.segments.size(), 3u);
  }
  EXPECT_EQ(fileFailures, 0);
  EXPECT_EQ(commandFailures, 0);
  size_t transcriptions = transcribed().size();
  std::printf("soak: %d kills, %d workers ended before their kill, %zu file transcriptions for %d files "
              "(%zu repeated after a kill), %d final starts, %d direct job reads, %d job commands, 0 unreadable\n",
              kills, finishedBeforeKill, transcriptions, kFiles, transcriptions - kFiles, restarts, fileReads.load(),
              commandReads.load());
}

}  // namespace
}  // namespace sonvella::testing
