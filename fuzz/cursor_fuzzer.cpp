// A client's cursor text through `list` (over an empty library) and through the transcript reader
// (over a finished job of two checkpoints). A cursor is used or refused, never trusted.
#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "agent-bridge/service.h"
#include "foundation/digest.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "fuzz/fuzz_support.h"
#include "offline-transcription/transcription_coordinator.h"

using namespace sonvella;

namespace {

const std::string kRecordingID = "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10";

// One recording whose entry digest the job names; nothing else is read.
class FixedRecordings : public TranscriptionRecordings {
 public:
  // A request for the recording itself ends in a BridgeError, which the harness counts as a
  // refusal.
  TranscriptionRecording get(const std::string&) const override {
    throw BridgeError(BridgeError::Case::missingRecording);
  }
  // The same digest for whatever id is asked, equal to the manifestSHA256 that Setup puts in the
  // job.
  std::optional<std::string> entryManifestDigest(const std::string&) const override { return sha256Hex("manifest"); }
};

// Members initialize in declaration order: the coordinator is built from the service, and the
// constructor body needs both the coordinator and jobID.
struct Setup {
  BridgeService service{BridgeConfiguration{fuzzing::libraryFolder(), fuzzing::stateFolder(), std::nullopt, std::nullopt},
                        "fuzz", fuzzing::credentialOf("fuzz")};
  std::shared_ptr<BridgeTranscriptionCoordinator> coordinator =
      std::make_shared<BridgeTranscriptionCoordinator>(service, std::make_shared<FixedRecordings>());
  std::string jobID = makeUUID();

  Setup() {
    BridgeTranscriptionJob job;
    job.id = jobID;
    job.clientID = "fuzz";
    job.recordingID = kRecordingID;
    job.manifestSHA256 = sha256Hex("manifest");
    job.status = BridgeJobStatus::complete;
    // The numbers agree with each other: two segments, both completed, covering all 20 seconds.
    job.totalSegments = 2;
    job.completedIndices = {0, 1};
    job.durationSeconds = 20;
    job.coveredSeconds = 20;
    job.createdAt = job.updatedAt = "2026-12-01T10:00:00.000Z";
    // The folder has to exist before the checkpoint files are written into it.
    std::filesystem::create_directories(coordinator->jobFolder(jobID));
    coordinator->saveJob(job);
    for (std::int64_t index : {0, 1}) {
      BridgeTranscriptCheckpoint checkpoint{jobID, index, sha256Hex(std::to_string(index)), {}};
      // Checkpoint 1 gets the spans 10 to 11, 11 to 12 and 12 to 13. Six segments in all against a
      // page limit of 2 mean the transcript cannot fit on one page.
      for (int i = 0; i < 3; ++i)
        checkpoint.segments.push_back({index, index * 10.0 + i, index * 10.0 + i + 1, "words", std::nullopt, std::nullopt,
                                       std::nullopt});
      writePrivateFileAtomically(writeJson(checkpoint.toJson(), kStateFileJson),
                                 coordinator->jobFolder(jobID) / checkpointFilename(index));
    }
  }
};

}  // namespace

// Runs once before the first input, so the grant for "fuzz" is in place when Setup opens the
// service as that client.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::grantLibrary("fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused by later ones, so the job and its checkpoints are written
  // once per process.
  static Setup setup;
  std::string cursor(fuzzing::bytesOf(data, size));
  try {
    auto page = setup.service.list(std::nullopt, 25, cursor);
    if (!page.recordings.empty()) fuzzing::propertyBroken("a cursor produced recordings from nothing");
  } catch (const BridgeError&) {
  }
  // A separate try, so a cursor that list refuses still reaches the transcript reader. An
  // exception other than BridgeError escapes and ends the run as a crash.
  try {
    auto page = setup.coordinator->readTranscript(setup.jobID, cursor, 2);
    if (page.segments.size() > 2) fuzzing::propertyBroken("page longer than its limit");
  } catch (const BridgeError&) {
  }
  return 0;
}
