#include "offline-transcription/library_recordings.h"

#include "recording-library/records.h"

namespace sonvella {

namespace {

class LibraryRecordings : public TranscriptionRecordings {
 public:
  explicit LibraryRecordings(const BridgeService& service) : service_(service) {}

  TranscriptionRecording get(const std::string& recordingID) const override {
    BridgeRecording recording = service_.get(recordingID, std::nullopt);
    return {recording.recording.id, recording.manifestSHA256, recording.complete, recording.recording.durationSeconds,
            std::move(recording.audio)};
  }

  std::optional<std::string> entryManifestDigest(const std::string& recordingID) const override {
    LocalPhoneRecording entry = service_.library().entry(recordingID);
    if (!entry.manifest) return std::nullopt;
    return manifestDigest(*entry.manifest);
  }

 private:
  const BridgeService& service_;
};

}  // namespace

std::shared_ptr<const TranscriptionRecordings> libraryRecordings(const BridgeService& service) {
  return std::make_shared<LibraryRecordings>(service);
}

std::shared_ptr<BridgeTranscriptionCoordinator> makeTranscriptionCoordinator(const BridgeService& service) {
  return std::make_shared<BridgeTranscriptionCoordinator>(service, libraryRecordings(service));
}

}  // namespace sonvella
