#include "agent-tool/worker_transcriber.h"

#include <sys/stat.h>

#include <stdexcept>

#include "agent-bridge/bridge_error.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {

namespace {

// Stands in for the Whisper transcriber until the speech engine is part of this build: it
// checks for an installed model first, as the real one does, so a job without a model fails
// with model_not_ready.
class ModelCheckingTranscriber : public BridgeAudioTranscribing {
 public:
  explicit ModelCheckingTranscriber(std::filesystem::path stateRoot) : stateRoot_(std::move(stateRoot)) {}

  std::vector<BridgeTranscriptSegment> transcribeAudioFile(
      const BridgeAudioFile&, const BridgeTranscriptionJob& job,
      std::weak_ptr<const BridgeTranscriptionCoordinator> coordinator) override {
    auto strong = coordinator.lock();
    if (!strong) throw TaskCancellation();
    strong->checkJobCanceled(job);
    auto manifest = stateRoot_ / "models" / kTranscriptionModelID / "verified-manifest.json";
    struct stat st{};
    if (::lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw BridgeError(BridgeError::Case::modelNotReady);
    throw std::runtime_error("speech engine not available in this build");
  }

 private:
  std::filesystem::path stateRoot_;
};

}  // namespace

std::unique_ptr<BridgeAudioTranscribing> makeWorkerTranscriber(const BridgeConfiguration& configuration) {
  return std::make_unique<ModelCheckingTranscriber>(configuration.stateRoot);
}

}  // namespace sonvella
