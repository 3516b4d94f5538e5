// Background transcription and the shared transcript store through the real executables:
// `transcribe-library` fills the store at idle priority, gives way to jobs, pauses on battery (a
// fake UPower on a bus of the test's own), stops on SIGTERM and resumes; jobs of any client find
// the text made; simultaneous starts share a job; reconcile removes a deleted recording's words.
#include <spawn.h>
#include <sys/wait.h>


#include "offline-transcription/transcription_job.h"
#include "tests/jobs/jobs_process_fixture.h"

namespace sonvella::testing {
namespace {

using namespace std::chrono_literals;

// A started process whose standard output and error go to files.
struct Started {
  pid_t pid = -1;
  fs::path out;
};

Started start(const std::vector<std::string>& arguments, const fs::path& out, const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Started started{-1, out};
  int rc = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
  return started;
}

// Waits for the process to end; its exit status, 128 + signal, or -1 on timeout (then killed).
int finish(pid_t pid, std::chrono::milliseconds timeout = 120s) {
  int status = 0;
  bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<nlohmann::json> eventsIn(const fs::path& out) {
  std::vector<nlohmann::json> events;
  std::ifstream file(out);
  std::string line;
  while (std::getline(file, line))
    if (!line.empty()) events.push_back(parseJson(line));
  return events;
}

// A private bus with a stand-in for UPower whose OnBattery is the content of a file ("1"/"0").
class FakeUPower {
 public:
  explicit FakeUPower(const fs::path& dir) : dir_(dir) {
    setOnBattery(true);
    address_ = "unix:path=" + (dir / "system_bus").string();
    bus_ = start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, dir / "bus.out");
    if (!waitUntil([&] { return fs::exists(dir / "system_bus"); }, 30s)) throw std::runtime_error("no bus");
    service_ = start({"/usr/bin/python3", SONVELLA_FAKE_UPOWER, (dir / "on-battery").string(), (dir / "upower-ready").string()},
                     dir / "upower.out", {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    if (!waitUntil([&] { return fs::exists(dir / "upower-ready"); }, 30s))
      throw std::runtime_error("fake UPower did not start: " + files::readFile(dir / "upower.out.err"));
  }
  ~FakeUPower() {
    for (pid_t pid : {service_.pid, bus_.pid}) {
      ::kill(pid, SIGTERM);
      finish(pid, 10s);
    }
  }
  void setOnBattery(bool onBattery) { files::writeFileAtomically(dir_ / "on-battery", onBattery ? "1" : "0"); }
  std::string environment() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }

 private:
  fs::path dir_;
  std::string address_;
  Started bus_, service_;
};

class BackgroundTest : public JobsProcessTest {
 protected:
  std::vector<std::string> backgroundCommand() const {
    return {SONVELLA_AGENT_SCRIPTED, "transcribe-library", "--library", (dir / "library").string(), "--state",
            (dir / "state").string()};
  }

  bool hasEvent(const fs::path& out, const std::string& event, const std::string& reason = "") const {
    for (const auto& e : eventsIn(out))
      if (e.value("event", "") == event && (reason.empty() || e.value("reason", "") == reason)) return true;
    return false;
  }
  size_t countEvents(const fs::path& out, const std::string& event) const {
    size_t n = 0;
    for (const auto& e : eventsIn(out)) n += e.value("event", "") == event;
    return n;
  }

  std::set<std::string> storedKeys() const {
    std::set<std::string> keys;
    for (const auto& folder : files::listFolderNames(dir / "state" / "transcripts"))
      for (const auto& name : files::listFolderNames(dir / "state" / "transcripts" / folder))
        if (name != "fingerprint.json") keys.insert(name.substr(0, name.size() - 5));
    return keys;
  }
  std::set<std::string> keysOf(const std::string& recordingID) const {
    std::set<std::string> keys;
    auto entry = builder->store().loadRecord(recordingID);
    for (const auto& s : entry.manifest->segments) keys.insert(s.sha256 + "-" + std::to_string(s.byteCount));
    return keys;
  }

};

TEST_F(BackgroundTest, FillsTheStoreNewestFirstSkipsIncompleteAudioAndJobsFindTheTextMade) {
  std::string older = addRecording(2, "2026-03-01T01:00:00.000Z");
  std::string newer = addRecording(2, "2026-03-02T01:00:00.000Z");
  std::string arriving = addRecording(2, "2026-03-03T01:00:00.000Z", {1});

  auto run = runProcess(backgroundCommand());
  ASSERT_EQ(run.status, 0) << run.err;
  files::writeFileAtomically(dir / "run.out", run.out);
  auto events = eventsIn(dir / "run.out");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["filesTotal"], 4);
  std::vector<std::string> order;
  for (const auto& e : events)
    if (e["event"] == "recording") order.push_back(e["recordingID"]);
  EXPECT_EQ(order, (std::vector<std::string>{newer, older}));
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(events.back()["filesDone"], 4);
  auto progress = events[events.size() - 2];
  EXPECT_EQ(progress["event"], "progress");
  EXPECT_TRUE(progress.contains("estimatedSecondsRemaining"));
  EXPECT_EQ(transcribed().size(), 4u);
  for (const auto& key : keysOf(arriving)) EXPECT_FALSE(storedKeys().count(key)) << "incomplete audio was stored";

  // A job of a recording whose audio is stored is complete when the start returns.
  auto job = json({"transcribe", "--id", older});
  EXPECT_EQ(job["status"], "complete");
  EXPECT_EQ(job["complete"], true);
  auto page = json({"transcript", "--job", job["id"]});
  EXPECT_EQ(page["segments"].size(), 6u);
  EXPECT_EQ(page["complete"], true);
  EXPECT_EQ(transcribed().size(), 4u);

  // Nothing is left, so a second walk does nothing; the store's size is reported.
  auto again = runProcess(backgroundCommand());
  files::writeFileAtomically(dir / "again.out", again.out);
  EXPECT_EQ(eventsIn(dir / "again.out").front()["filesTotal"], 0);
  auto status = parseJson(runProcess({SONVELLA_AGENT_SCRIPTED, "model-status", "--state", (dir / "state").string()}).out);
  EXPECT_EQ(status["transcripts"]["entries"], 4);
}

TEST_F(BackgroundTest, GivesWayToAnAgentsJobAtOnceAndGoesOnAfterIt) {
  std::string jobRecording = addRecording(2, "2026-03-01T01:00:00.000Z");
  std::string other = addRecording(2, "2026-03-02T01:00:00.000Z");
  script({{"holdAt", 0}});
  hold();
  auto background = start(backgroundCommand(), dir / "background.out");
  ASSERT_TRUE(waitUntil([&] { return transcribed().size() == 1; }, 60s));
  const int backgroundPid = transcribed()[0].first;

  std::string id = json({"transcribe", "--id", jobRecording})["id"];
  // The background run drops the file it was decoding as soon as the job wants the engine.
  ASSERT_TRUE(waitUntil([&] { return hasEvent(dir / "background.out", "paused", "job"); }, 60s));
  release();
  auto done = waitForJob(id, [](auto& j) { return j["complete"] == true; });
  EXPECT_EQ(finish(background.pid), 0);

  std::vector<int> jobFiles, backgroundFiles;
  for (auto [pid, index] : transcribed()) (pid == backgroundPid ? backgroundFiles : jobFiles).push_back(index);
  EXPECT_EQ(jobFiles, (std::vector<int>{0, 1}));
  // The given-up file is taken again; the job's recording is found stored, not transcribed twice.
  EXPECT_EQ(backgroundFiles, (std::vector<int>{0, 0, 1}));
  auto events = eventsIn(dir / "background.out");
  EXPECT_TRUE(hasEvent(dir / "background.out", "resumed"));
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(events.back()["filesDone"], 4);
  for (const auto& key : keysOf(other)) EXPECT_TRUE(storedKeys().count(key));
}

TEST_F(BackgroundTest, PausesOnBatteryStopsOnSigtermAndResumesWhereItLeftOff) {
  FakeUPower power(dir);
  addRecording(3, "2026-03-01T01:00:00.000Z");
  script({{"holdAt", 1}});
  hold();
  auto background = start(backgroundCommand(), dir / "background.out", {power.environment()});
  const fs::path out = dir / "background.out";
  ASSERT_TRUE(waitUntil([&] { return hasEvent(out, "paused", "battery"); }, 60s)) << files::readFile(out.string() + ".err");
  EXPECT_TRUE(transcribed().empty());

  // Mains power: file 0 is made, then the run holds in file 1.
  power.setOnBattery(false);
  ASSERT_TRUE(waitUntil([&] { return transcribed().size() == 2; }, 60s));
  // Unplugged while decoding: the file is given up until power returns.
  power.setOnBattery(true);
  ASSERT_TRUE(waitUntil([&] { return countEvents(out, "paused") == 2; }, 60s));
  power.setOnBattery(false);
  ASSERT_TRUE(waitUntil([&] { return transcribed().size() == 3; }, 60s));

  ::kill(background.pid, SIGTERM);
  EXPECT_EQ(finish(background.pid), 0);
  auto events = eventsIn(out);
  EXPECT_EQ(events.back()["event"], "stopped");
  EXPECT_EQ(events.back()["filesDone"], 1);

  // The next run takes only what is left.
  release();
  const size_t before = transcribed().size();
  auto again = runProcess(backgroundCommand());
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<int> indices;
  for (size_t i = before; i < transcribed().size(); ++i) indices.push_back(transcribed()[i].second);
  EXPECT_EQ(indices, (std::vector<int>{1, 2}));
}

TEST_F(BackgroundTest, SimultaneousStartsFromManyProcessesShareOneJob) {
  std::string recording = addRecording(2, "2026-03-01T01:00:00.000Z");
  hold();  // no worker finishes while the starts race
  constexpr int kStarts = 8;
  std::vector<std::string> ids(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] { ids[i] = json({"transcribe", "--id", recording}).value("id", ""); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(files::listFolderNames(dir / "state" / "jobs").size(), 1u);
  release();
  waitForJob(ids[0], [](auto& j) { return j["complete"] == true; });
}

TEST_F(BackgroundTest, ReconcileRemovesTheWordsOfADeletedRecording) {
  std::string deleted = addRecording(2, "2026-03-01T01:00:00.000Z");
  std::string kept = addRecording(1, "2026-03-02T01:00:00.000Z");
  ASSERT_EQ(runProcess(backgroundCommand()).status, 0);
  ASSERT_EQ(storedKeys().size(), 3u);

  builder->remove(deleted);
  auto reconcile = agent({"reconcile"});
  EXPECT_EQ(reconcile.status, 0) << reconcile.err;
  EXPECT_EQ(storedKeys(), keysOf(kept));
}

}  // namespace
}  // namespace sonvella::testing
