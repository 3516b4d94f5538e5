#include "offline-transcription/library_recordings.h"

#include "agent-bridge/bridge_error.h"

namespace sonvella {

namespace {

// Until the library queries are available in this build.
class UnavailableRecordings : public TranscriptionRecordings {
 public:
  TranscriptionRecording get(const std::string&) const override { throw BridgeError::unsupported(kNotYetAvailable); }
  std::optional<std::string> entryManifestDigest(const std::string&) const override {
    throw BridgeError::unsupported(kNotYetAvailable);
  }
};

}  // namespace

std::shared_ptr<const TranscriptionRecordings> libraryRecordings(const BridgeService&) {
  return std::make_shared<UnavailableRecordings>();
}

std::shared_ptr<BridgeTranscriptionCoordinator> makeTranscriptionCoordinator(const BridgeService& service) {
  return std::make_shared<BridgeTranscriptionCoordinator>(service, libraryRecordings(service));
}

}  // namespace sonvella
