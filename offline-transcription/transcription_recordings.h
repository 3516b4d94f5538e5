#pragma once
// What transcription needs of the library: one recording's verified audio and the digest of its
// current manifest. The service-backed implementation reads the library folder; tests may give
// their own.
#include <optional>
#include <string>
#include <vector>

#include "agent-bridge/recordings.h"

namespace sonvella {

// A recording as a job sees it: the parts of `get` (no day filter) that jobs use.
struct TranscriptionRecording {
  std::string id;              // lower case
  std::string manifestSHA256;
  bool complete = false;
  double durationSeconds = 0;  // the summary's duration
  std::vector<BridgeAudioFile> audio;  // verified files present, in manifest order
};

class TranscriptionRecordings {
 public:
  virtual ~TranscriptionRecordings() = default;
  // The recording as `get` returns it; authorisation and library errors pass through.
  virtual TranscriptionRecording get(const std::string& recordingID) const = 0;
  // The digest of the manifest of the recording's index entry, nullopt when it has none; the
  // entry's read errors pass through.
  virtual std::optional<std::string> entryManifestDigest(const std::string& recordingID) const = 0;
};

}  // namespace sonvella
