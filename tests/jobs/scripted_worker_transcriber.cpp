// The worker transcriber of the test build of SonvellaAgent: instead of a speech engine it
// follows a script file named by SONVELLA_TRANSCRIBER_SCRIPT, read afresh for every audio file:
//   {"delayMs": 0, "segments": 3, "failAt": -1, "log": "/path/transcribed.log",
//    "pidFile": "/path/worker.pid", "hold": "/path/hold", "holdAt": 2}
// It appends "<pid> <index>" to the log when it starts a file; then, while the hold file exists
// (at file `holdAt` only, or at every file without it), it waits there, so a test stops the
// worker at a known point and lets it go by removing the file. It "decodes" for delayMs, and
// while holding or decoding checks for cancellation every 10 ms as an engine's progress callback
// does, then returns `segments` segments spread over the file. The pid file is written when the
// worker starts. Its fingerprint stands for a prepared model; a script's "fingerprint" value
// names another one. Linked into the test build in place of the shipped transcriber.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "agent-tool/worker_transcriber.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {

namespace {

nlohmann::json readScript() {
  const char* path = std::getenv("SONVELLA_TRANSCRIBER_SCRIPT");
  if (!path) return nlohmann::json::object();
  return parseJson(files::readFile(path));
}

// Stands for a prepared model; the script's "fingerprint" names another one.
TranscriptFingerprint scriptedFingerprint() {
  auto script = readScript();
  return {kTranscriptionModelID, {{"engine", "scripted"}, {"variant", script.value("fingerprint", "1")}}};
}

class ScriptedTranscriber : public BridgeAudioTranscribing {
 public:
  std::vector<BridgeTranscriptSegment> transcribeAudioFile(const BridgeAudioFile& file,
                                                           const std::function<void()>& checkCancel) override {
    auto script = readScript();
    if (script.contains("log")) {
      std::ofstream log(script["log"].get<std::string>(), std::ios::app);
      log << ::getpid() << " " << file.index << "\n";
    }
    checkCancel();
    if (script.contains("hold") && script.value("holdAt", file.index) == file.index) {
      while (files::existsNoFollow(script["hold"].get<std::string>())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        checkCancel();
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.value("delayMs", 0));
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      checkCancel();
    }
    if (script.value("failAt", -1) == file.index) throw std::runtime_error("scripted engine failure");
    int count = script.value("segments", 3);
    std::vector<BridgeTranscriptSegment> out;
    double step = file.durationSeconds / std::max(count, 1);
    for (int i = 0; i < count; ++i) {
      out.push_back({file.index, file.startSeconds + i * step, file.startSeconds + (i + 1) * step,
                     "file " + std::to_string(file.index) + " line " + std::to_string(i), -0.4, 0.05, false});
    }
    return out;
  }

  std::optional<TranscriptFingerprint> fingerprint() const override { return scriptedFingerprint(); }
};

}  // namespace

std::optional<TranscriptFingerprint> workerFingerprint(const BridgeConfiguration&) { return scriptedFingerprint(); }

std::unique_ptr<BridgeAudioTranscribing> makeWorkerTranscriber(const BridgeConfiguration&) {
  auto script = readScript();
  if (script.contains("pidFile"))
    files::writeFileAtomically(script["pidFile"].get<std::string>(), std::to_string(::getpid()));
  return std::make_unique<ScriptedTranscriber>();
}

}  // namespace sonvella
