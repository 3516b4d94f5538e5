#pragma once
// Real state folders, grants and locks around an in-memory library, and a transcriber whose
// behaviour each test scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "agent-bridge/service.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "offline-transcription/audio_transcribing.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella::testing {

// Recordings kept in memory; authorisation and tombstones are the real files'.
class MemoryRecordings : public TranscriptionRecordings {
 public:
  explicit MemoryRecordings(const BridgeService& service) : service_(service) {}

  TranscriptionRecording get(const std::string& recordingID) const override {
    std::string id = normalizeRecordingOrJobID(recordingID);
    service_.authorizeRecording(id);
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(id);
    if (it == recordings_.end()) throw BridgeError(BridgeError::Case::missingRecording);
    return it->second;
  }
  std::optional<std::string> entryManifestDigest(const std::string& recordingID) const override {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(recordingID);
    if (it == recordings_.end()) throw BridgeError(BridgeError::Case::missingRecording);
    return it->second.manifestSHA256;
  }
  void put(const TranscriptionRecording& recording) {
    std::lock_guard lock(mutex_);
    recordings_[recording.id] = recording;
  }

 private:
  const BridgeService& service_;
  mutable std::mutex mutex_;
  std::map<std::string, TranscriptionRecording> recordings_;
};

// Calls `script` per file when set; otherwise returns `segmentsPerFile` segments spread over
// the file. Records which files it was asked for.
class ScriptedTranscriber : public BridgeAudioTranscribing {
 public:
  // Gets the file and the engine's cancellation check.
  using Script = std::function<std::vector<BridgeTranscriptSegment>(const BridgeAudioFile&,
                                                                    const std::function<void()>&)>;

  std::vector<BridgeTranscriptSegment> transcribeAudioFile(const BridgeAudioFile& file,
                                                           const std::function<void()>& checkCanceled) override {
    checkCanceled();
    calls.push_back(file.index);
    if (script) return script(file, checkCanceled);
    return evenSegments(file, segmentsPerFile);
  }
  // Nothing by default, as for a model that was never prepared: nothing is stored.
  std::optional<TranscriptFingerprint> fingerprint() const override { return fingerprintValue; }

  static std::vector<BridgeTranscriptSegment> evenSegments(const BridgeAudioFile& file, int count) {
    std::vector<BridgeTranscriptSegment> out;
    double step = file.durationSeconds / std::max(count, 1);
    for (int i = 0; i < count; ++i) {
      out.push_back({file.index, file.startSeconds + i * step, file.startSeconds + (i + 1) * step,
                     "file " + std::to_string(file.index) + " part " + std::to_string(i), -0.3, 0.01, false});
    }
    return out;
  }

  Script script;
  std::optional<TranscriptFingerprint> fingerprintValue;
  int segmentsPerFile = 2;
  std::vector<std::int64_t> calls;
};

class JobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("jobs-test-" + makeUUID());
    std::filesystem::create_directories(root / "library");
    std::filesystem::create_directories(root / "state");
    configuration.libraryRoot = root / "library";
    configuration.stateRoot = root / "state";
    configuration.executableURL = "/bin/true";  // a worker that exits at once
    grantClient("tester");
    service = std::make_unique<BridgeService>(configuration, "tester", credentialOf("tester"));
    recordings = std::make_shared<MemoryRecordings>(*service);
    coordinator = std::make_shared<BridgeTranscriptionCoordinator>(*service, recordings);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void grantClient(const std::string& client) {
    AgentAccessController(configuration.stateRoot).grant(client, true, {});
  }
  std::filesystem::path credentialOf(const std::string& client) const {
    return configuration.stateRoot / "credentials" / (client + ".json");
  }

  // A complete recording of `files` audio files of `seconds` each.
  TranscriptionRecording addRecording(int files, double seconds = 300.0) {
    TranscriptionRecording r;
    r.id = makeUUID();
    r.manifestSHA256 = sha256Hex(r.id);
    r.complete = true;
    for (int i = 0; i < files; ++i) {
      r.audio.push_back({i, "/nonexistent/segment.m4a", sha256Hex(r.id + std::to_string(i)), 1000, i * seconds, seconds,
                         "audio/mp4"});
    }
    r.durationSeconds = files * seconds;
    recordings->put(r);
    return r;
  }

  // A queued job saved the way startJob saves it, without launching a worker.
  BridgeTranscriptionJob makeJob(const TranscriptionRecording& r) {
    BridgeTranscriptionJob job;
    job.id = makeUUID();
    job.clientID = "tester";
    job.recordingID = r.id;
    job.manifestSHA256 = r.manifestSHA256;
    job.totalSegments = static_cast<std::int64_t>(r.audio.size());
    job.durationSeconds = r.durationSeconds;
    job.createdAt = job.updatedAt = "2026-12-01T10:00:00.000Z";
    coordinator->saveJob(job);
    return coordinator->loadJob(job.id);
  }

  // Writes a job file directly, bypassing saveJob (to set updatedAt or break it).
  void writeJobFile(const BridgeTranscriptionJob& job) {
    writePrivateFileAtomically(writeJson(job.toJson(), kStateFileJson), coordinator->jobFolder(job.id) / "job.json");
  }

  void writeTombstone(const std::string& recordingID) {
    std::filesystem::create_directories(configuration.libraryRoot / "deletions");
    files::writeFileAtomically(configuration.libraryRoot / "deletions" / (recordingID + ".json"), "{}");
  }

  std::filesystem::path checkpointPath(const BridgeTranscriptionJob& job, std::int64_t index) const {
    return coordinator->jobFolder(job.id) / checkpointFilename(index);
  }

  // Runs the worker and returns the code of the error it ended with, or "" on success.
  std::string runWorker(const std::string& jobID, BridgeAudioTranscribing& transcriber) {
    try {
      coordinator->runWorker(jobID, transcriber);
      return "";
    } catch (const BridgeError& e) {
      return e.code();
    } catch (const TaskCancellation&) {
      return "task-cancelled";
    } catch (const std::exception&) {
      return "other";
    }
  }

  std::filesystem::path root;
  BridgeConfiguration configuration;
  std::unique_ptr<BridgeService> service;
  std::shared_ptr<MemoryRecordings> recordings;
  std::shared_ptr<BridgeTranscriptionCoordinator> coordinator;
};

}  // namespace sonvella::testing
