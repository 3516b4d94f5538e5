#pragma once
// Built libraries, a granted client and the two builds of SonvellaAgent, for tests that run the
// transcription commands and their detached workers as real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "agent-bridge/access.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/run_process.h"

namespace sonvella::testing {

namespace fs = std::filesystem;

// True while the process exists and is not a zombie.
inline bool processAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class JobsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("jobs-process-" + makeUUID());
    fs::create_directories(dir / "library");
    fs::create_directories(dir / "state");
    builder = std::make_unique<LibraryBuilder>(dir / "library");
    AgentAccessController(dir / "state").grant("codex", true, {});
    ::setenv("SONVELLA_TRANSCRIBER_SCRIPT", (dir / "script.json").c_str(), 1);
    script({});
  }
  void TearDown() override {
    // No worker of this test may outlive it.
    for (int pid : workerPids()) ::kill(pid, SIGKILL);
    for (int pid : workerPids()) waitUntil([&] { return !processAlive(pid); }, std::chrono::seconds(5));
    fs::remove_all(dir);
  }

  // Writes the scripted transcriber's instructions; the log and pid file are always set.
  void script(nlohmann::json instructions) {
    instructions["log"] = (dir / "transcribed.log").string();
    instructions["pidFile"] = (dir / "worker.pid").string();
    instructions["hold"] = holdFile().string();
    files::writeFileAtomically(dir / "script.json", writeJson(instructions));
  }

  // Workers wait at the start of a file (or of file `holdAt`) while this exists.
  fs::path holdFile() const { return dir / "hold"; }
  void hold() { files::writeFileAtomically(holdFile(), ""); }
  void release() { fs::remove(holdFile()); }

  // True once the current worker has started file `index` and so, holding, stays there.
  bool workerAt(int index) const {
    auto lines = indicesOf(currentWorkerPid());
    return !lines.empty() && lines.back() == index;
  }

  // A complete recording of `files` short spoken segments, none sharing audio with another file
  // of the test.
  std::string addRecording(int files, const std::string& recordedAt = "2026-03-01T01:00:00.000Z",
                           std::set<std::int64_t> missing = {}) {
    RecordingSpec spec;
    spec.recordedAt = recordedAt;
    spec.missing = std::move(missing);
    for (int i = 0; i < files; ++i) spec.segments.push_back(&distinctAudio(static_cast<size_t>(i)));
    return builder->add(spec);
  }

  // The n-th spoken clip with bytes of its own appended after its last box: a digest no other
  // file of the test has, so the transcript store never answers for another file.
  const FixtureAudio& distinctAudio(size_t n) {
    const FixtureAudio& base = shortFixture(n);
    fs::path file = dir / ("clip-" + std::to_string(audio.size()) + ".m4a");
    std::string bytes = files::readFile(base.file) + std::string(audio.size() + 1, '\0');
    files::writeFileAtomically(file, bytes, 0600);
    audio.push_back({file, sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), base.durationSeconds});
    return audio.back();
  }

  double sumOfDurations(int files) const {
    double sum = 0;
    for (int i = 0; i < files; ++i) sum += shortFixture(static_cast<size_t>(i)).durationSeconds;
    return sum;
  }

  std::vector<std::string> withService(std::vector<std::string> args) const {
    args.insert(args.end(), {"--library", (dir / "library").string(), "--state", (dir / "state").string(), "--client",
                             "codex", "--credential", (dir / "state" / "credentials" / "codex.json").string()});
    return args;
  }

  ProcessResult agent(std::vector<std::string> args, const char* executable = SONVELLA_AGENT_SCRIPTED) const {
    args = withService(std::move(args));
    args.insert(args.begin(), executable);
    return runProcess(args);
  }

  // Runs a command that must succeed and returns its JSON output.
  nlohmann::json json(std::vector<std::string> args, const char* executable = SONVELLA_AGENT_SCRIPTED) const {
    auto result = agent(std::move(args), executable);
    EXPECT_EQ(result.status, 0) << result.err;
    if (result.status != 0) return nlohmann::json::object();
    return parseJson(result.out);
  }

  nlohmann::json job(const std::string& id) const { return json({"job", "--id", id}); }

  // Polls `job` until the predicate holds; fails the test on timeout.
  nlohmann::json waitForJob(const std::string& id, const std::function<bool(const nlohmann::json&)>& predicate,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    nlohmann::json last;
    bool ok = waitUntil(
        [&] {
          last = job(id);
          return predicate(last);
        },
        timeout);
    EXPECT_TRUE(ok) << "job never reached the expected state: " << last.dump();
    return last;
  }
  static bool isStatus(const nlohmann::json& j, const char* status) { return j.value("status", "") == status; }

  // (pid, index) lines of the scripted transcriber, in order.
  std::vector<std::pair<int, int>> transcribed() const {
    std::vector<std::pair<int, int>> lines;
    std::ifstream log(dir / "transcribed.log");
    int pid, index;
    while (log >> pid >> index) lines.emplace_back(pid, index);
    return lines;
  }
  std::vector<int> indicesOf(int pid) const {
    std::vector<int> out;
    for (auto [p, i] : transcribed())
      if (p == pid) out.push_back(i);
    return out;
  }
  std::set<int> workerPids() const {
    std::set<int> pids;
    for (auto [p, i] : transcribed()) pids.insert(p);
    std::ifstream file(dir / "worker.pid");
    int pid;
    if (file >> pid) pids.insert(pid);
    return pids;
  }
  int currentWorkerPid() const {
    std::ifstream file(dir / "worker.pid");
    int pid = 0;
    file >> pid;
    return pid;
  }

  fs::path jobFolder(const std::string& jobID) const { return dir / "state" / "jobs" / jobID; }
  nlohmann::json storedJob(const std::string& jobID) const {
    return parseJson(files::readFile(jobFolder(jobID) / "job.json"));
  }

  fs::path dir;
  std::unique_ptr<LibraryBuilder> builder;
  std::deque<FixtureAudio> audio;
};

}  // namespace sonvella::testing
