#pragma once
// One verified segment file of a recording, as the recording queries hand it out.
// Placeholder until the recording queries land with their own definition.
#include <cstdint>
#include <string>

namespace sonvella {

struct BridgeAudioFile {
  std::int64_t index = 0;
  std::string path;
  std::string sha256;
  std::int64_t byteCount = 0;
  double startSeconds = 0;
  double durationSeconds = 0;
  std::string contentType = "audio/mp4";

  bool operator==(const BridgeAudioFile&) const = default;
};

}  // namespace sonvella
