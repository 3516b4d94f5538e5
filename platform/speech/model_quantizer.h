#pragma once
// Derives a smaller Whisper model file from a published full-precision one, on this machine,
// with whisper.cpp's own quantization code: the result is the file whisper.cpp's quantize tool
// writes for the same input and type.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace sonvella::speech {

// Called as the source is read: bytes of the source read so far and its size. May throw to stop
// the quantization; the exception passes through `quantizeModelFile` unchanged.
using QuantizationProgress = std::function<void(std::int64_t processedBytes, std::int64_t totalBytes)>;

// True for the types `quantizeModelFile` accepts ("q4_0", "q4_1", "q5_0", "q5_1", "q8_0").
bool isSupportedQuantization(const std::string& type);

// Reads the GGML Whisper model `source` (f16 or f32 weights) and writes `destination`, a new
// file (created 0600, never over an existing item, flushed to disk) with every 2-D weight
// quantized to `type` except the tensors whisper.cpp keeps at full precision. SpeechEngineError
// for an unknown type or a source that is not such a model; file errors pass through. On any
// failure a partly written destination stays for the caller to remove.
// The engine's quantizer prints to standard output: standard output and standard error are
// pointed at /dev/null while it runs (restored around each `progress` call), so no other thread
// may write to them meanwhile.
// Returns what was written: its size and SHA-256 (lower-case hex), taken as it was written.
struct QuantizedFile {
  std::int64_t byteCount = 0;
  std::string sha256;
};
QuantizedFile quantizeModelFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const std::string& type, const QuantizationProgress& progress);

}  // namespace sonvella::speech
