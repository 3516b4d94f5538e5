#pragma once
// Audio file decoding over FFmpeg.
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sonvella::audio {

// A file that FFmpeg cannot open or decode; the message names the file and FFmpeg's reason.
class AudioDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kSpeechSampleRate = 16000;

// Decodes the first audio stream of `file` into mono float samples at `sampleRate`, all
// channels summed into one. Memory grows with the file's length (a segment file is a few
// minutes, a few megabytes of samples).
std::vector<float> decodeMonoSamples(const std::filesystem::path& file, int sampleRate = kSpeechSampleRate);

}  // namespace sonvella::audio
