// Transcription through the real executables: `transcribe`, `job`, `cancel`, `transcript` and
// `reconcile`, with detached workers, their locks and checkpoints.
#include "tests/jobs/jobs_process_fixture.h"

namespace sonvella::testing {
namespace {

using namespace std::chrono_literals;

// Five files of 50 scripted segments make 250 in all, enough for several pages. The id goes in as
// upper case, and the answer must name the recording as the builder did.
TEST_F(JobsProcessTest, TranscribesAndPagesTheTranscript) {
  std::string recording = addRecording(5);
  script({{"segments", 50}});
  auto started = json({"transcribe", "--id", toUpperASCII(recording)});
  EXPECT_EQ(started["status"], "queued");
  EXPECT_EQ(started["recordingID"], recording);
  EXPECT_EQ(started["complete"], false);
  EXPECT_EQ(started["fraction"], 0);
  std::string id = started["id"];

  auto done = waitForJob(id, [](auto& j) { return j["complete"] == true; });
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["fraction"], 1);
  EXPECT_EQ(done["completedIndices"], nlohmann::json({0, 1, 2, 3, 4}));
  EXPECT_NEAR(done["coveredSeconds"].get<double>(), sumOfDurations(5), 1e-9);

  std::vector<size_t> sizes;
  std::vector<std::string> cursorArgs;
  // The first request has no cursor; each later one passes on the nextCursor of the page before. A
  // page without one ends the loop and must be the one that says it is complete.
  for (;;) {
    std::vector<std::string> args = {"transcript", "--job", id};
    args.insert(args.end(), cursorArgs.begin(), cursorArgs.end());
    auto page = json(args);
    sizes.push_back(page["segments"].size());
    EXPECT_EQ(page["machineGenerated"], true);
    if (!page.contains("nextCursor")) {
      EXPECT_EQ(page["complete"], true);
      break;
    }
    EXPECT_EQ(page["complete"], false);
    cursorArgs = {"--cursor", page["nextCursor"]};
  }
  // No --limit is passed, so this also pins the default page size: 250 segments split as 100, 100
  // and 50.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  // Starting again returns the finished job without a worker; cancelling leaves it alone.
  auto pid = currentWorkerPid();
  auto again = json({"transcribe", "--id", recording});
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["complete"], true);
  EXPECT_EQ(json({"cancel", "--id", id})["status"], "complete");
  // A worker writes its pid file as it starts, so an unchanged pid after this wait shows that
  // neither command brought one up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(currentWorkerPid(), pid);

  auto badLimit = agent({"transcript", "--job", id, "--limit", "201"});
  EXPECT_EQ(badLimit.status, 1);
  EXPECT_EQ(badLimit.err, "参数不正确：limit must be 1...200\n");
  auto unknown = agent({"job", "--id", makeUUID()});
  EXPECT_EQ(unknown.err, "未找到这项转写任务。\n");
}

// Three workers meet here: one held in its first file, a duplicate for the same job and one for
// another job. The pid file names the worker that started last, so a change of pid marks the next
// arrival, while the log shows which of them got to transcribe.
TEST_F(JobsProcessTest, SecondWorkerOfAJobExitsAndOtherJobsWaitTheirTurn) {
  std::string first = addRecording(3);
  std::string second = addRecording(2);
  hold();  // the first worker stays at its first file until released
  std::string firstJob = json({"transcribe", "--id", first})["id"];
  ASSERT_TRUE(waitUntil([&] { return workerAt(0); }, 60s));
  int firstPid = currentWorkerPid();
  EXPECT_EQ(job(firstJob)["status"], "running");
  // Another worker for the same job ends at once.
  json({"transcribe", "--id", first});
  ASSERT_TRUE(waitUntil([&] { return currentWorkerPid() != firstPid; }, 60s));
  int duplicate = currentWorkerPid();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(duplicate); }, 60s));

  // A job of another recording stays queued while the first transcribes.
  std::string secondJob = json({"transcribe", "--id", second})["id"];
  ASSERT_TRUE(waitUntil([&] { return currentWorkerPid() != duplicate; }, 60s));
  // The second job's worker has already written its pid, so "queued" here means that it is
  // waiting, not that nothing has started it.
  EXPECT_EQ(job(secondJob)["status"], "queued");
  EXPECT_EQ(job(firstJob)["status"], "running");
  EXPECT_EQ(transcribed().size(), 1u);
  release();

  // Waiting for the second job is enough: it runs only after the first, so the first is then read
  // once, without polling.
  waitForJob(secondJob, [](auto& j) { return j["complete"] == true; });
  EXPECT_EQ(job(firstJob)["complete"], true);
  auto lines = transcribed();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(indicesOf(duplicate).empty());
  EXPECT_EQ(indicesOf(firstPid), (std::vector<int>{0, 1, 2}));
  // The second job's files come after all of the first job's.
  EXPECT_EQ(lines[0].first, firstPid);
  EXPECT_EQ(lines[2].first, firstPid);
  EXPECT_NE(lines[3].first, firstPid);
}

TEST_F(JobsProcessTest, KilledWorkerIsReportedAndResumedFromItsCheckpoints) {
  struct Case {
    const char* name;
    // Doubles as the index of the file the worker is held at: held at file 4, it has finished
    // files 0 to 3 and left four checkpoints.
    int checkpointsBeforeKill;
  };
  for (Case c : {Case{"before the first checkpoint", 0}, Case{"between checkpoints", 4}}) {
    SCOPED_TRACE(c.name);
    std::string recording = addRecording(8);
    script({{"holdAt", c.checkpointsBeforeKill}});
    hold();
    std::string id = json({"transcribe", "--id", recording})["id"];
    ASSERT_TRUE(waitUntil([&] { return workerAt(c.checkpointsBeforeKill); }, 60s));
    int first = currentWorkerPid();
    ::kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(first); }, 60s));
    release();

    auto interrupted = job(id);
    // SIGKILL gives the worker no chance to save a last state, so the paused status and its
    // message have to be worked out by those who read the job.
    EXPECT_EQ(interrupted["status"], "paused");
    EXPECT_EQ(interrupted["message"], "转写曾中断，再次开始即可继续。");
    EXPECT_EQ(interrupted["completedIndices"].size(), static_cast<size_t>(c.checkpointsBeforeKill));

    script({});
    auto resumed = json({"transcribe", "--id", recording});
    EXPECT_EQ(resumed["id"], id);
    EXPECT_EQ(resumed["status"], "queued");
    auto done = waitForJob(id, [](auto& j) { return j["complete"] == true; });
    EXPECT_NEAR(done["coveredSeconds"].get<double>(), sumOfDurations(8), 1e-9);
    // Only files without a checkpoint are done again. With four checkpoints that is 4 to 7, where
    // the killed worker had started file 4 but not finished it; with none it is all eight.
    std::vector<int> rest;
    for (int i = c.checkpointsBeforeKill; i < 8; ++i) rest.push_back(i);
    EXPECT_EQ(indicesOf(currentWorkerPid()), rest);
    // The log goes before the next case, so a pid that the system uses again cannot bring in lines
    // of an earlier worker.
    fs::remove(dir / "transcribed.log");
  }
}

TEST_F(JobsProcessTest, CancelStopsALongTranscriptionAtTheNextCheck) {
  std::string recording = addRecording(3);
  script({{"holdAt", 1}});
  hold();
  std::string id = json({"transcribe", "--id", recording})["id"];
  // The 1 in the log shows that file 0 is finished and that the worker is now held inside file 1.
  ASSERT_TRUE(waitUntil([&] { return indicesOf(currentWorkerPid()) == std::vector<int>{0, 1}; }, 60s));
  int pid = currentWorkerPid();
  auto canceled = json({"cancel", "--id", id});
  EXPECT_EQ(canceled["status"], "canceled");
  EXPECT_EQ(canceled["errorCode"], "canceled");
  // Held inside the file, the worker can only end through the cancellation check.
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 60s));
  release();
  auto after = job(id);
  EXPECT_EQ(after["status"], "canceled");
  EXPECT_EQ(after["completedIndices"], nlohmann::json({0}));
  EXPECT_TRUE(fs::exists(jobFolder(id) / "segment-0000.json"));
  EXPECT_FALSE(fs::exists(jobFolder(id) / "segment-0001.json"));

  // Started again: the marker goes, the finished file is kept.
  script({});
  EXPECT_EQ(json({"transcribe", "--id", recording})["status"], "queued");
  EXPECT_FALSE(fs::exists(jobFolder(id) / "cancel"));
  waitForJob(id, [](auto& j) { return j["complete"] == true; });
  // File 1 starts over from its beginning, since the canceled attempt left no checkpoint for it.
  EXPECT_EQ(indicesOf(currentWorkerPid()), (std::vector<int>{1, 2}));
}

// The hold file stays until the worker is gone, so the worker can only leave through its
// cancellation check, which has to notice a grant revoked by another process.
TEST_F(JobsProcessTest, RevokedGrantStopsTheWorker) {
  std::string recording = addRecording(3);
  hold();
  std::string id = json({"transcribe", "--id", recording})["id"];
  ASSERT_TRUE(waitUntil([&] { return workerAt(0); }, 60s));
  int pid = currentWorkerPid();
  AgentAccessController(dir / "state").revoke("codex");
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 60s));
  release();
  // The closing save is refused too: the job file keeps its last state.
  EXPECT_EQ(storedJob(id)["status"], "running");
  // The command is refused too, which is why the status above is read straight from the job file.
  auto refused = agent({"job", "--id", id});
  EXPECT_EQ(refused.err, "尚未授权读取这些录音，请在电脑配套应用中连接并选择录音。\n");
}

TEST_F(JobsProcessTest, DeletedRecordingStopsTheWorkerAndReconcileRemovesOnlyItsJobs) {
  std::string deleted = addRecording(3);
  std::string kept = addRecording(2);
  std::string keptJob = json({"transcribe", "--id", kept})["id"];
  // This job has to finish before hold(), which would stop its worker as well.
  waitForJob(keptJob, [](auto& j) { return j["complete"] == true; });

  hold();
  int keptPid = currentWorkerPid();
  std::string id = json({"transcribe", "--id", deleted})["id"];
  ASSERT_TRUE(waitUntil([&] { return currentWorkerPid() != keptPid && workerAt(0); }, 60s));
  int pid = currentWorkerPid();
  // The deletion is made by the test process while the worker sits in file 0, so the worker has to
  // find it out at one of its checks.
  builder->remove(deleted);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 60s));
  release();
  EXPECT_EQ(storedJob(id)["status"], "running");
  EXPECT_EQ(agent({"job", "--id", id}).err, "未找到录音，可能尚未同步或已经删除。\n");

  // Success is silent: status 0 and no output. The deleted recording's job folder goes, while the
  // other job keeps its last checkpoint and still reads as complete.
  auto reconcile = agent({"reconcile"});
  EXPECT_EQ(reconcile.status, 0) << reconcile.err;
  EXPECT_EQ(reconcile.out, "");
  EXPECT_FALSE(fs::exists(jobFolder(id)));
  EXPECT_TRUE(fs::exists(jobFolder(keptJob) / "segment-0001.json"));
  EXPECT_EQ(job(keptJob)["complete"], true);
}

// The shipped build starts the job and the scripted one polls it; both work on the same state
// folder. The start itself succeeds, and the failure shows up only in the job, before any file has
// a checkpoint.
TEST_F(JobsProcessTest, ShippedWorkerWithoutAModelFailsTheJob) {
  std::string recording = addRecording(2);
  auto started = json({"transcribe", "--id", recording}, SONVELLA_AGENT);
  std::string id = started["id"];
  auto failed = waitForJob(id, [](auto& j) { return isStatus(j, "failed"); });
  EXPECT_EQ(failed["errorCode"], "model_not_ready");
  EXPECT_EQ(failed["message"], "本机转写模型尚未准备好，请先在电脑配套应用中准备模型。");
  EXPECT_EQ(failed["completedIndices"], nlohmann::json::array());
  EXPECT_FALSE(fs::exists(jobFolder(id) / "segment-0000.json"));
}

}  // namespace
}  // namespace sonvella::testing

namespace sonvella::testing {
namespace {

// One `serve` session: each request a tools/call, answers in order.
std::vector<nlohmann::json> callTools(const JobsProcessTest& test, const std::vector<nlohmann::json>& calls,
                                      const std::function<ProcessResult(std::vector<std::string>, const std::string&)>& run) {
  // All requests are prepared up front, one JSON object per line with ids from 1, and handed to
  // the session as a whole.
  std::string input;
  int id = 1;
  for (const auto& call : calls) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", call}};
    input += request.dump() + "\n";
  }
  auto result = run({"serve"}, input);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<nlohmann::json> answers;
  size_t start = 0;
  // Takes whole lines only and leaves out text after the last newline. Answers are matched to
  // calls by position, not by id.
  for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
    answers.push_back(parseJson(result.out.substr(start, end - start))["result"]);
  EXPECT_EQ(answers.size(), calls.size());
  return answers;
}

// Sends tool calls to a real `serve` process. Each call of tools() starts a new one, so what one
// batch leaves for the next has to come from disk or from the arguments.
class McpTranscriptionTest : public JobsProcessTest {
 protected:
  std::vector<nlohmann::json> tools(const std::vector<nlohmann::json>& calls) {
    return callTools(*this, calls, [&](std::vector<std::string> args, const std::string& input) {
      args = withService(std::move(args));
      args.insert(args.begin(), SONVELLA_AGENT_SCRIPTED);
      return runProcess(args, input);
    });
  }
};

TEST_F(McpTranscriptionTest, ToolsStartReadPageAndCancelJobs) {
  std::string recording = addRecording(3);
  script({{"segments", 2}});
  auto started = tools({{{"name", "transcription_start"}, {"arguments", {{"recordingID", recording}}}}});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["isError"], false);
  auto document = started[0]["structuredContent"];
  EXPECT_EQ(document["recordingID"], recording);
  EXPECT_EQ(document["complete"], false);
  // The text part must hold the same document as JSON, so a client gets the same answer from
  // either part.
  EXPECT_EQ(parseJson(started[0]["content"][0]["text"].get<std::string>()), document);
  std::string id = document["id"];
  waitForJob(id, [](auto& j) { return j["complete"] == true; });

  // Six calls in one session. The transcript has 3 x 2 = 6 segments, so a limit of 4 leaves a
  // cursor and a limit of 100 takes it whole. The limit of 500 is refused without ending the
  // session, as the last call, which lacks its jobID, still gets an answer.
  auto answers = tools({
      {{"name", "transcription_status"}, {"arguments", {{"jobID", toUpperASCII(id)}}}},
      {{"name", "transcript_read"}, {"arguments", {{"jobID", id}, {"limit", 4}}}},
      {{"name", "transcript_read"}, {"arguments", {{"jobID", id}, {"limit", 100}}}},
      {{"name", "transcription_cancel"}, {"arguments", {{"jobID", id}}}},
      {{"name", "transcript_read"}, {"arguments", {{"jobID", id}, {"limit", 500}}}},
      {{"name", "transcription_status"}, {"arguments", nlohmann::json::object()}},
  });
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0]["structuredContent"]["complete"], true);
  EXPECT_EQ(answers[0]["structuredContent"]["fraction"], 1);
  auto page = answers[1]["structuredContent"];
  EXPECT_EQ(page["segments"].size(), 4u);
  EXPECT_EQ(page["complete"], false);
  ASSERT_TRUE(page.contains("nextCursor"));
  auto whole = answers[2]["structuredContent"];
  EXPECT_EQ(whole["segments"].size(), 6u);
  EXPECT_EQ(whole["complete"], true);
  EXPECT_EQ(answers[3]["structuredContent"]["status"], "complete");
  EXPECT_EQ(answers[4]["isError"], true);
  EXPECT_EQ(answers[4]["structuredContent"]["error"]["code"], "invalid_params");
  EXPECT_EQ(answers[4]["content"][0]["text"], "参数不正确：limit 应在 1 到 200 之间");
  EXPECT_EQ(answers[5]["content"][0]["text"], "参数不正确：jobID");
  // A limit that is not an integer is refused, not read as the default.
  auto refused = tools({{{"name", "transcript_read"}, {"arguments", {{"jobID", id}, {"limit", "4"}}}}});
  EXPECT_EQ(refused[0]["structuredContent"]["error"]["code"], "invalid_params");

  // The cursor was given out by an earlier process and must work in this one: 4 of the 6 segments
  // were read, so 2 are left.
  auto next = tools({{{"name", "transcript_read"},
                      {"arguments", {{"jobID", id}, {"limit", 4}, {"cursor", page["nextCursor"]}}}}});
  EXPECT_EQ(next[0]["structuredContent"]["segments"].size(), 2u);
  EXPECT_EQ(next[0]["structuredContent"]["complete"], true);
}

}  // namespace
}  // namespace sonvella::testing
