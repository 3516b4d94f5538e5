#pragma once
// FFmpeg's native AAC-LC encoder as a stream of packets with their timestamps, so that pieces of
// one timeline encoded apart can be joined packet by packet.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace sonvella::audio {

// The encoder or the muxer refused the output; the message names the file and FFmpeg's reason.
// Failures of the file itself (a full disk, a size limit) are std::filesystem::filesystem_error.
class AudioEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the writer produces. The defaults are the export format: AAC-LC, 24000 Hz, mono, 48 kbit/s.
struct AudioOutputSettings {
  int sampleRate = 24000;
  int channels = 1;
  std::int64_t bitRate = 48000;
  // Frames the caller means to write, when known: the index is then allocated once.
  std::int64_t expectedFrames = 0;
};

// What a file's index says about the stream, the same for every encoder of the same settings.
struct AacStreamFormat {
  int sampleRate = 0;
  int channels = 0;
  std::string audioSpecificConfig;
  std::int64_t priming = 0;  // frames of encoder delay before the first input frame
};

// One encoded AAC frame. `pts` counts frames from the first input frame, so the first packet lies
// `priming` frames before it; `duration` is short only for the last packets, ending at the last
// input frame.
struct AacPacket {
  std::span<const std::uint8_t> data;
  std::int64_t pts = 0;
  std::int64_t duration = 0;
};

using AacPacketSink = std::function<void(const AacPacket&)>;

// Not thread-safe; separate encoders may run on separate threads.
class AacEncoder {
 public:
  explicit AacEncoder(const AudioOutputSettings& settings = {});
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // `planes` holds one buffer of `frames` samples per channel; finished packets go to `sink`.
  void encode(std::span<const float* const> planes, std::int64_t frames, const AacPacketSink& sink);
  // Encodes what is left and the encoder's delay; no input is taken after this.
  void finish(const AacPacketSink& sink);

  const AacStreamFormat& format() const;
  int frameSize() const;  // frames per packet
  std::int64_t framesAccepted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sonvella::audio
