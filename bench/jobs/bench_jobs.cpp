// What the job machinery costs around the engine: the worker over a 120-file recording with a
// transcriber that returns at once, against writing the same 120 checkpoint files with plain
// atomic writes (write, fsync, rename, fsync of the folder) in the same folder kind. A second
// anchor adds the job file that must be saved durably after every checkpoint, so the figure
// against it is what the locks, authorisation and bookkeeping cost on top of the writes.
//
//   bench_jobs [--files N] [--runs R] [--dir PARENT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_error.h"
#include "agent-bridge/service.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "offline-transcription/transcription_coordinator.h"

using namespace sonvella;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One recording kept in memory: the bench measures jobs, not audio hashing.
class BenchRecordings : public TranscriptionRecordings {
 public:
  BenchRecordings(const BridgeService& service, TranscriptionRecording recording)
      : service_(service), recording_(std::move(recording)) {}
  TranscriptionRecording get(const std::string& id) const override {
    service_.authorizeRecording(id);
    return recording_;
  }
  std::optional<std::string> entryManifestDigest(const std::string&) const override {
    return recording_.manifestSHA256;
  }

 private:
  const BridgeService& service_;
  TranscriptionRecording recording_;
};

// Returns three short segments per file at once.
class InstantTranscriber : public BridgeAudioTranscribing {
 public:
  std::vector<BridgeTranscriptSegment> transcribeAudioFile(const BridgeAudioFile& file,
                                                           const std::function<void()>&) override {
    return segmentsFor(file);
  }
  std::optional<TranscriptFingerprint> fingerprint() const override { return std::nullopt; }
  static std::vector<BridgeTranscriptSegment> segmentsFor(const BridgeAudioFile& file) {
    std::vector<BridgeTranscriptSegment> out;
    for (int i = 0; i < 3; ++i)
      out.push_back({file.index, file.startSeconds + i * 100, file.startSeconds + i * 100 + 90,
                     "今天上午的会议讨论了第三季度的计划。", -0.25, 0.02, false});
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int fileCount = 120, runs = 5;
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--files") fileCount = std::atoi(argv[i + 1]);
    else if (name == "--runs") runs = std::atoi(argv[i + 1]);
    else if (name == "--dir") parent = argv[i + 1];
  }
  fs::path root = parent / ("bench-jobs-" + makeUUID());
  fs::create_directories(root / "library");
  fs::create_directories(root / "state");
  BridgeConfiguration configuration{root / "library", root / "state", {}, {}};
  AgentAccessController(configuration.stateRoot).grant("bench", true, {});
  BridgeService service(configuration, "bench", configuration.stateRoot / "credentials" / "bench.json");

  TranscriptionRecording recording;
  recording.id = makeUUID();
  recording.manifestSHA256 = sha256Hex(recording.id);
  recording.complete = true;
  for (int i = 0; i < fileCount; ++i)
    recording.audio.push_back({i, "/segment.m4a", sha256Hex(std::to_string(i)), 1800000, i * 300.0, 300.0, "audio/mp4"});
  recording.durationSeconds = fileCount * 300.0;
  auto recordings = std::make_shared<BenchRecordings>(service, recording);
  auto coordinator = std::make_shared<BridgeTranscriptionCoordinator>(service, recordings);
  InstantTranscriber transcriber;

  std::vector<double> anchor, anchorWithJob, worker;
  for (int run = 0; run < runs; ++run) {
    // Anchor: the same checkpoint bytes, plain atomic writes into a fresh folder.
    fs::path plain = root / ("plain-" + std::to_string(run));
    fs::create_directories(plain);
    std::string jobID = makeUUID();
    auto start = Clock::now();
    for (const auto& file : recording.audio) {
      BridgeTranscriptCheckpoint checkpoint{jobID, file.index, file.sha256, InstantTranscriber::segmentsFor(file)};
      files::writeFileAtomically(plain / checkpointFilename(file.index), writeJson(checkpoint.toJson(), kStateFileJson),
                                 0600);
    }
    anchor.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    fs::path withJob = root / ("with-job-" + std::to_string(run));
    fs::create_directories(withJob);
    start = Clock::now();
    BridgeTranscriptionJob plainJob;
    plainJob.id = jobID;
    for (const auto& file : recording.audio) {
      BridgeTranscriptCheckpoint checkpoint{jobID, file.index, file.sha256, InstantTranscriber::segmentsFor(file)};
      files::writeFileAtomically(withJob / checkpointFilename(file.index),
                                 writeJson(checkpoint.toJson(), kStateFileJson), 0600);
      plainJob.completedIndices.insert(file.index);
      files::writeFileAtomically(withJob / "job.json", writeJson(plainJob.toJson(), kStateFileJson), 0600);
    }
    anchorWithJob.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    // The worker: a fresh job, from its first load to "complete".
    BridgeTranscriptionJob job;
    job.id = makeUUID();
    job.clientID = "bench";
    job.recordingID = recording.id;
    job.manifestSHA256 = recording.manifestSHA256;
    job.totalSegments = fileCount;
    job.durationSeconds = recording.durationSeconds;
    job.createdAt = job.updatedAt = "2026-12-01T10:00:00.000Z";
    coordinator->saveJob(job);
    start = Clock::now();
    coordinator->runWorker(job.id, transcriber);
    worker.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!coordinator->loadJob(job.id).isFinished()) {
      std::fprintf(stderr, "job did not finish\n");
      return 1;
    }
  }
  fs::remove_all(root);

  double a = median(anchor), aj = median(anchorWithJob), w = median(worker);
  std::printf("files per run: %d, runs: %d (median)\n", fileCount, runs);
  std::printf("anchor  plain atomic checkpoint writes  %8.1f ms  %6.2f ms/file\n", a * 1e3, a * 1e3 / fileCount);
  std::printf("anchor2 checkpoint + job file writes      %8.1f ms  %6.2f ms/file\n", aj * 1e3, aj * 1e3 / fileCount);
  std::printf("worker  runWorker, instant transcriber  %8.1f ms  %6.2f ms/file\n", w * 1e3, w * 1e3 / fileCount);
  std::printf("ratio   worker / anchor                 %8.2fx (target <= 2x)\n", w / a);
  std::printf("ratio   worker / anchor2                %8.2fx\n", w / aj);
  return 0;
}
